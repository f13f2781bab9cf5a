// Time of each vault operation beside the bare primitives it is built on,
// measured in the same run: bench/run.sh prints them as one table
// (bench/table.py), from the labels that say what each benchmark is
// measured against (fixtures.h).
//
// Families: create, open and save (open_save_bench.cc); add, get, update
// and delete (entries_bench.cc); list and search (list_search_bench.cc);
// the bare primitives alone (primitives.cc); kess ls and search as child
// processes (kess_ls_bench.cc), and every other kess command
// (kess_commands_bench.cc), and kess's own start against git's and
// openssl's (kess_startup_bench.cc). Operations are op/..., the primitives
// prim/...; for the targets, pair/... runs an operation and its primitives
// in turn in every iteration, so that each repetition gives a ratio
// measured under one state of the machine.
//
// Times are wall-clock. --smoke runs every benchmark once on its smallest
// size, to show that they still build and run.
#include "kessarin.h"

#include <stdio.h>
#include <string.h>

#include <vector>

#include <benchmark/benchmark.h>

#include "families.h"
#include "fixtures.h"

int main(int argc, char** argv) {
  bool smoke = false;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && strcmp(argv[i], "--smoke") == 0) {
      smoke = true;
    } else {
      args.push_back(argv[i]);
    }
  }
  static char min_time[] = "--benchmark_min_time=0";
  if (smoke) {
    args.insert(args.begin() + 1, min_time);  // later flags still win
  }
  if (kess_crypto_init() != KESS_OK) {
    fprintf(stderr, "kess_crypto_init failed\n");
    return 1;
  }
  const kess_bench::Registry registry(smoke);
  kess_bench::register_open_save(registry);
  kess_bench::register_entries(registry);
  kess_bench::register_list_search(registry);
  kess_bench::register_primitives(registry);
  kess_bench::register_kess_commands(registry);
  kess_bench::register_kess_changes(registry);
  kess_bench::register_kess_startup(registry);
  kess_bench::register_kess_agent(registry);
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
