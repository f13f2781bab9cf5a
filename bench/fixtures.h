// What every benchmark shares: the clock, the records and the vaults made
// of them, the run's files, the registration of benchmarks (with --smoke
// and the labels bench/table.py reads), and the paired runs.
//
// The records are 1,024 distinct ones, every byte written, extension areas
// included; the id and title of the record for slot k are written into it
// just before use, in the operations and in the primitives alike. One title
// in a thousand holds "bank".
//
// Labels. Each benchmark's label says what it is and what it is measured
// against, in clauses separated by "; ":
//   "open; vs pbkdf2 + read + decrypt"
//       the benchmark against the sum of prim/pbkdf2, prim/read/N and
//       prim/decrypt/N of the same run (N: the benchmark's own size; a
//       primitive without sizes is taken as it is);
//   "save; fsync_s: its fsync calls vs fsync"
//       the benchmark's counter fsync_s (seconds) against prim/fsync/N;
//   "open; bare = pbkdf2 + read + decrypt <= 1.3"
//       a paired run (see paired below) against its baseline "bare", made
//       of those primitives; the target is a ratio of at most 1.3;
//   "... vs bare_fsync_s (fsync of the plainly written file)"
//       a term may be a counter of the benchmark; the text in brackets says
//       what the terms are, where the primitives' own labels do not;
//   "linear in N"
//       the time per entry should not grow with N.
// A primitive's label is what it does ("GCM decrypt").
#ifndef KESSARIN_BENCH_FIXTURES_H_
#define KESSARIN_BENCH_FIXTURES_H_

#include "kessarin.h"

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace kess_bench {

constexpr char kPassword[] = "benchmark master password";
constexpr size_t kRecord = sizeof(kess_entry);
constexpr char kFewQuery[] = "bank";
constexpr char kNoneQuery[] = "no such text";

// Monotonic wall-clock seconds.
double now_seconds();

// ---- Records --------------------------------------------------------------

// The record of slot k.
const kess_entry& record(size_t k);

// Slots 0 .. n - 1 in a fixed shuffled order, and their ids.
struct Order {
  std::vector<size_t> slots;
  std::vector<std::string> ids;
};
const Order& shuffled(size_t n);

// A malloc'd block whose pages are all touched before any timing.
struct Block {
  explicit Block(size_t bytes);
  ~Block();
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  unsigned char* data;
  size_t size;
};

// ---- Vaults and files ---------------------------------------------------

// The folder of the run's files, removed with them at exit.
class Folder {
 public:
  Folder();
  ~Folder();
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  // The path of |name| in the folder, removed at exit.
  std::string file(const std::string& name);

 private:
  std::string path_;
  std::vector<std::string> names_;
};
Folder& folder();

// A created vault holding the records of slots 0 .. n - 1 in order; kept
// for the whole run. Benchmarks that change it restore it. Null when it
// cannot be made.
kess_vault* store_vault(size_t n);

// store_vault(n) saved once; empty when it cannot be made.
std::string vault_file(size_t n);

// store_vault and vault_file at the benchmark's size; null or empty, with
// the benchmark failed, when they cannot be made.
kess_vault* store_vault_or_skip(benchmark::State& state);
std::string vault_file_or_skip(benchmark::State& state);

// Bytes of the payload and of the whole file of a vault of n entries; the
// file's header comes before its payload.
constexpr size_t kFileHeader = 80;
size_t payload_bytes(size_t n);
size_t file_bytes(size_t n);

// ---- Registration ---------------------------------------------------------

enum class Clock {
  kReal,    // the benchmark's own timer, wall-clock
  kManual,  // the benchmark times itself (SetIterationTime)
};

// The label of a benchmark at one of its sizes (-1: it has none).
using Label = std::function<std::string(int64_t size)>;

class Registry {
 public:
  // --smoke: every benchmark once, on its smallest size.
  explicit Registry(bool smoke) : smoke_(smoke) {}

  // Registers |name| at each of |sizes| ({-1}: no size argument), in
  // milliseconds, with |label|; |iterations| per repetition when not 0,
  // for a benchmark whose untimed set-up is much longer than its timed
  // part.
  void add(const std::string& name, const std::vector<int64_t>& sizes,
           Clock clock, std::function<void(benchmark::State&)> run, Label label,
           int64_t iterations = 0) const;
  void add(const std::string& name, const std::vector<int64_t>& sizes,
           Clock clock, std::function<void(benchmark::State&)> run,
           const std::string& label, int64_t iterations = 0) const;

 private:
  bool smoke_;
};

const std::vector<int64_t> kNoSize = {-1};
// The sizes of the vault files opened and saved, of the vaults read and
// changed in place, and of the vaults filled one entry at a time (up to the
// most a file holds). A primitive runs at the sizes of the operations it is
// set against.
const std::vector<int64_t> kFileSizes = {0, 1000, 10000};
const std::vector<int64_t> kStoreSizes = {1000, 10000};
const std::vector<int64_t> kFillSizes = {1000, 10000, KESS_MAX_SAVED_ENTRIES};

// ---- Paired runs, for the targets ---------------------------------------
//
// An operation and its primitives run in turn in every iteration, each
// timed on its own, so that they share the state of the machine: caches,
// page cache, the load of other processes. The reported time is the
// operation's. Counters give, per baseline, the primitives' time per
// iteration and the ratio of the operation's time to theirs over the
// repetition, so that the median over repetitions is a median of ratios.

// Side measurements of a step (seconds, summed over the repetition).
using Side = std::map<std::string, double>;

// One timed run of an operation or a primitive: its seconds, or a negative
// value when it failed.
using Run = std::function<double(Side&)>;

// A bare primitive, ready to run: its name (prim/<name> is the benchmark of
// it alone), what it does, and the run.
struct Step {
  std::string name;
  std::string what;
  Run run;
};

struct Baseline {
  std::string name;  // its counters: <name>_s and <name>_ratio
  std::vector<Step> steps;
  double target = 0;  // the greatest ratio the operation may have; 0: none
  // What the steps are together, where their names do not say it.
  std::string what = "";
};

// Runs |op| and each baseline's steps in turn, and labels the benchmark
// "<what>; <baseline> = <step> + ... (<its what>)", then |more| if not
// empty.
void paired(benchmark::State& state, const std::string& what, const Run& op,
            const std::vector<Baseline>& baselines,
            const std::string& more = "");

// Runs |run| as the benchmark, manually timed; the side measurements
// become counters, per iteration.
void run_timed(benchmark::State& state, const Run& run);

// Runs |step| alone as its own benchmark, labelled with what it does.
void run_alone(benchmark::State& state, const Step& step);

}  // namespace kess_bench

#endif  // KESSARIN_BENCH_FIXTURES_H_
