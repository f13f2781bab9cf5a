// The families of bench_store, each in its own file, registered in this
// order by its main (bench_store.cc).
#ifndef KESSARIN_BENCH_FAMILIES_H_
#define KESSARIN_BENCH_FAMILIES_H_

#include "fixtures.h"

namespace kess_bench {

void register_open_save(const Registry& registry);      // open_save_bench.cc
void register_entries(const Registry& registry);        // entries_bench.cc
void register_list_search(const Registry& registry);    // list_search_bench.cc
void register_primitives(const Registry& registry);     // primitives.cc
void register_kess_commands(const Registry& registry);  // kess_ls_bench.cc
void register_kess_changes(const Registry& registry);  // kess_commands_bench.cc
void register_kess_startup(const Registry& registry);  // kess_startup_bench.cc
void register_kess_agent(const Registry& registry);    // kess_agent_bench.cc

// Seconds spent in fsync, by the library and the benchmarks, since the
// start (open_save_bench.cc wraps fsync).
double seconds_in_fsync();

}  // namespace kess_bench

#endif  // KESSARIN_BENCH_FAMILIES_H_
