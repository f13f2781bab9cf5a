/*
 * Builds the repeatable data that benchmarks run on, registers them and times their runs. Records
 * from a fixed pool fill a vault, and that vault is saved to a file; vaults, files and shuffled
 * orders are made on the first request for a size and then kept in function-local statics.
 * Registry::add binds a run to its sizes, clock and label; paired and run_timed then drive the
 * iterations and turn the summed seconds into counters. The caches take no lock, so they must be
 * used from one thread.
 */
#include "fixtures.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <utility>

namespace kess_bench {

namespace {

constexpr size_t kPoolSize = 1024;  // 45 MB: more than the caches hold

std::vector<kess_entry>& pool() {
  // Built on first use and never freed, so references handed out by record stay valid until the
  // process ends.
  static std::vector<kess_entry>* records = [] {
    auto* made = new std::vector<kess_entry>(kPoolSize);
    for (size_t i = 0; i < kPoolSize; ++i) {
      kess_entry& entry = (*made)[i];
      memset(&entry, 0, sizeof entry);
      snprintf(entry.username, sizeof entry.username, "user%zu@example.org", i);
      snprintf(entry.url, sizeof entry.url, "https://%zu.example.org/", i);
      // Stops one byte short, so that the zero from the memset above still ends the string; the
      // notes are filled the same way.
      memset(entry.password, 'a' + static_cast<int>(i % 26),
             sizeof entry.password - 1);
      memset(entry.notes, 'n', sizeof entry.notes - 1);
      memset(entry.extension_a, static_cast<int>(i & 0xFF),
             sizeof entry.extension_a);
      memset(entry.extension_b, static_cast<int>(~i & 0xFF),
             sizeof entry.extension_b);
      entry.created = 1700000000 + static_cast<int64_t>(i);
      entry.modified = entry.created;
    }
    return made;
  }();
  return *records;
}

// The first group is k itself, which keeps ids distinct below 2^32. Slot 1 gives
// 00000001-0000-4000-8000-00009e3779b1.
void write_id(char (&id)[KESS_ID_SIZE], size_t k) {
  snprintf(id, sizeof id, "%08zx-0000-4000-8000-%012zx", k, k * 2654435761u);
}

std::string id_string(size_t k) {
  char id[KESS_ID_SIZE];
  write_id(id, k);
  return id;
}

}  // namespace

double now_seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) +
         1e-9 * static_cast<double>(ts.tv_nsec);
}

// The result points into the shared pool, so it must be used before the next call for a slot with
// the same remainder modulo 1,024. Slots 7 and 1031 share one entry: the second call changes its
// id and title, while the username stays that of user7.
const kess_entry& record(size_t k) {
  kess_entry& entry = pool()[k % kPoolSize];
  write_id(entry.id, k);
  snprintf(entry.title, sizeof entry.title,
           k % 1000 == 7 ? "site %zu bank" : "site %zu", k);
  return entry;
}

// ids[i] belongs to slots[i]. The fixed seed repeats the order from run to run, and a std::map
// keeps earlier references valid when another size is added.
const Order& shuffled(size_t n) {
  static std::map<size_t, Order> orders;
  Order& order = orders[n];
  if (order.slots.size() != n) {
    order.slots.resize(n);
    for (size_t i = 0; i < n; ++i) {
      order.slots[i] = i;
    }
    std::shuffle(order.slots.begin(), order.slots.end(), std::mt19937(42));
    order.ids.clear();
    for (size_t k : order.slots) {
      order.ids.push_back(id_string(k));
    }
  }
  return order;
}

// Asking malloc for at least one byte means that null data stands for a failed allocation, even
// for an empty block.
Block::Block(size_t bytes)
    : data(static_cast<unsigned char*>(malloc(bytes == 0 ? 1 : bytes))),
      size(bytes) {
  if (data != nullptr) {
    memset(data, 0x5a, size);
  }
}

Block::~Block() { free(data); }

Folder::Folder() {
  const char* tmp = getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
      "/kessarin-bench-XXXXXX";
  // mkdtemp replaces the X's in place. On failure path_ stays empty, which is what ok() reports.
  if (mkdtemp(pattern.data()) != nullptr) {
    path_ = pattern;
  }
}

Folder::~Folder() {
  for (const std::string& name : names_) {
    (void)unlink((path_ + "/" + name).c_str());
  }
  // rmdir removes only an empty folder, so each file written there must have been named through
  // file().
  if (!path_.empty()) {
    (void)rmdir(path_.c_str());
  }
}

std::string Folder::file(const std::string& name) {
  if (std::find(names_.begin(), names_.end(), name) == names_.end()) {
    names_.push_back(name);
  }
  return path_ + "/" + name;
}

Folder& folder() {
  static Folder made;
  return made;
}

// A failed fill closes the vault and clears its slot in the map, so a later call starts again
// instead of returning a partly filled vault.
kess_vault* store_vault(size_t n) {
  static std::map<size_t, kess_vault*> vaults;
  kess_vault*& vault = vaults[n];
  if (vault == nullptr) {
    // A second call does no harm; binaries with Google Benchmark's own main
    // make no first one.
    if (kess_crypto_init() != KESS_OK ||
        kess_vault_create(kPassword, &vault) != KESS_OK) {
      return nullptr;
    }
    for (size_t k = 0; k < n; ++k) {
      if (kess_vault_add_entry(vault, &record(k)) != KESS_OK) {
        kess_vault_close(vault);
        vault = nullptr;
        return nullptr;
      }
    }
  }
  return vault;
}

std::string vault_file(size_t n) {
  static std::map<size_t, std::string> files;
  std::string& path = files[n];
  // The path is stored only after a successful save, so a failure is tried again at the next call.
  // The file holds the vault as it was at that first save, which is why benchmarks that change the
  // vault must restore it.
  if (path.empty() && folder().ok()) {
    kess_vault* vault = store_vault(n);
    std::string made = folder().file("open-" + std::to_string(n) + ".kess");
    if (vault != nullptr && kess_vault_save(vault, made.c_str()) == KESS_OK) {
      path = made;
    }
  }
  return path;
}

kess_vault* store_vault_or_skip(benchmark::State& state) {
  kess_vault* vault = store_vault(static_cast<size_t>(state.range(0)));
  if (vault == nullptr || !folder().ok()) {
    state.SkipWithError("no vault");
    return nullptr;
  }
  return vault;
}

std::string vault_file_or_skip(benchmark::State& state) {
  std::string path = vault_file(static_cast<size_t>(state.range(0)));
  if (path.empty()) {
    state.SkipWithError("no vault file");
  }
  return path;
}

size_t payload_bytes(size_t n) { return 4 + n * kRecord; }
size_t file_bytes(size_t n) { return kFileHeader + payload_bytes(n); }

void Registry::add(const std::string& name, const std::vector<int64_t>& sizes,
                   Clock clock, std::function<void(benchmark::State&)> run,
                   Label label, int64_t iterations) const {
  for (int64_t size : sizes) {
    // The text is worked out now and captured by value. It is set after the run and so replaces
    // any label the run made; an empty text leaves the label of paired or run_alone in place.
    std::string text = label ? label(size) : std::string();
    benchmark::internal::Benchmark* b = benchmark::RegisterBenchmark(
        name.c_str(), [run, text](benchmark::State& state) {
          run(state);
          if (!text.empty()) {
            state.SetLabel(text);
          }
        });
    if (size >= 0) {
      b->Arg(size);
    }
    b->Unit(benchmark::kMillisecond);
    // A smoke run leaves the count unfixed, so that the minimum time of 0 set in main governs it.
    if (iterations > 0 && !smoke_) {
      b->Iterations(iterations);
    }
    if (clock == Clock::kManual) {
      b->UseManualTime();
    } else {
      b->UseRealTime();
    }
    if (smoke_) {
      // This takes the first size, so lists must begin with their smallest.
      break;  // the smallest size only
    }
  }
}

void Registry::add(const std::string& name, const std::vector<int64_t>& sizes,
                   Clock clock, std::function<void(benchmark::State&)> run,
                   const std::string& label, int64_t iterations) const {
  add(
      name, sizes, clock, std::move(run), [label](int64_t) { return label; },
      iterations);
}

namespace {

// The side measurements as counters, per iteration.
void side_counters(benchmark::State& state, const Side& side) {
  for (const auto& [name, total] : side) {
    state.counters[name] =
        benchmark::Counter(total, benchmark::Counter::kAvgIterations);
  }
}

std::string terms(const std::vector<Step>& steps) {
  std::string out;
  for (const Step& step : steps) {
    out += (out.empty() ? "" : " + ") + step.name;
  }
  return out;
}

}  // namespace

// The operation runs before the baselines, so a step may report what the operation measured, as
// the room step of pair_add_after_open does. The benchmark must be registered with Clock::kManual,
// since only the operation's seconds are set as iteration time.
void paired(benchmark::State& state, const std::string& what, const Run& op,
            const std::vector<Baseline>& baselines, const std::string& more) {
  double op_total = 0;
  std::vector<double> totals(baselines.size(), 0.0);
  Side side;
  bool ok = true;
  for (auto _ : state) {
    double seconds = op(side);
    ok = seconds >= 0;
    // After a failure the remaining baselines are skipped. Negative seconds may already be in the
    // totals, but the function then returns before using them.
    for (size_t b = 0; ok && b < baselines.size(); ++b) {
      for (const Step& step : baselines[b].steps) {
        double step_seconds = step.run(side);
        ok = ok && step_seconds >= 0;
        totals[b] += step_seconds;
      }
    }
    if (!ok) {
      state.SkipWithError("a step failed");
      break;
    }
    op_total += seconds;
    state.SetIterationTime(seconds);
  }
  if (!ok) {
    return;
  }
  std::string label = what;
  for (size_t b = 0; b < baselines.size(); ++b) {
    const Baseline& baseline = baselines[b];
    state.counters[baseline.name + "_s"] =
        benchmark::Counter(totals[b], benchmark::Counter::kAvgIterations);
    // A ratio of sums, not a mean of ratios: operations of 1 s and 3 s against baselines of 1 s
    // and 1 s give 4 / 2 = 2.
    state.counters[baseline.name + "_ratio"] = op_total / totals[b];
    label += "; " + baseline.name + " = " + terms(baseline.steps);
    if (!baseline.what.empty()) {
      label.append(" (").append(baseline.what).push_back(')');
    }
    if (baseline.target > 0) {
      char target[32];
      snprintf(target, sizeof target, " <= %g", baseline.target);
      label += target;
    }
  }
  side_counters(state, side);
  state.SetLabel(more.empty() ? label : label + "; " + more);
}

void run_timed(benchmark::State& state, const Run& run) {
  Side side;
  for (auto _ : state) {
    double seconds = run(side);
    // Returning here leaves out the side counters, whose sums would cover an incomplete run.
    if (seconds < 0) {
      state.SkipWithError("the run failed");
      return;
    }
    state.SetIterationTime(seconds);
  }
  side_counters(state, side);
}

void run_alone(benchmark::State& state, const Step& step) {
  run_timed(state, step.run);
  state.SetLabel(step.what);
}

}  // namespace kess_bench
