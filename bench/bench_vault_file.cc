// Time and heap of opening and saving a large vault file.
//
// Heap counting: this binary is linked with --wrap for malloc, calloc,
// realloc and free, so every call that the library's objects and this file
// make goes through the counters below, which keep the live and the peak
// number of bytes (as malloc_usable_size gives them). Only calls from
// objects linked into this binary are redirected. OpenSSL's own allocations
// (cipher contexts, key derivation state) are made inside libcrypto.so and
// are not counted; neither are the C library's own (stdio buffers) nor the
// C++ runtime's. The figures are therefore the library's heap: its buffers,
// handles and entry arrays. A block that the C library allocates and the
// library frees (realpath of a symbolic link, in save) would be taken off
// without having been counted; the paths used here are no links.
//
// Times are wall-clock: both operations wait on the file system (save syncs
// its file). Targets, reported as counters (1 when met):
//  - open: peak heap during the call <= 1.2 x file size + 16 MiB;
//  - save: peak heap beyond what was live before the call <= 16 MiB.
#include "kessarin.h"

#include <malloc.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "fixtures.h"

extern "C" {
void* __real_malloc(size_t size);
void* __real_calloc(size_t count, size_t size);
void* __real_realloc(void* p, size_t size);
void __real_free(void* p);
void* __wrap_malloc(size_t size);
void* __wrap_calloc(size_t count, size_t size);
void* __wrap_realloc(void* p, size_t size);
void __wrap_free(void* p);
}

namespace {

// Constant-initialised, so that allocations made before main are counted.
std::atomic<size_t> heap_live{0};
std::atomic<size_t> heap_peak{0};

void heap_add(size_t n) {
  size_t live = heap_live.fetch_add(n, std::memory_order_relaxed) + n;
  size_t peak = heap_peak.load(std::memory_order_relaxed);
  while (live > peak && !heap_peak.compare_exchange_weak(
                            peak, live, std::memory_order_relaxed)) {
  }
}

void heap_sub(size_t n) { heap_live.fetch_sub(n, std::memory_order_relaxed); }

// Starts a new peak from the live heap, and returns the live heap.
size_t heap_mark() {
  size_t live = heap_live.load(std::memory_order_relaxed);
  heap_peak.store(live, std::memory_order_relaxed);
  return live;
}

}  // namespace

extern "C" {

void* __wrap_malloc(size_t size) {
  void* p = __real_malloc(size);
  if (p != nullptr) {
    heap_add(malloc_usable_size(p));
  }
  return p;
}

void* __wrap_calloc(size_t count, size_t size) {
  void* p = __real_calloc(count, size);
  if (p != nullptr) {
    heap_add(malloc_usable_size(p));
  }
  return p;
}

void* __wrap_realloc(void* p, size_t size) {
  size_t old_size = p != nullptr ? malloc_usable_size(p) : 0;
  void* q = __real_realloc(p, size);
  if (q == nullptr) {
    if (p != nullptr && size == 0) {  // glibc frees the block
      heap_sub(old_size);
    }
    return q;
  }
  size_t new_size = malloc_usable_size(q);
  if (q == p) {
    if (new_size >= old_size) {
      heap_add(new_size - old_size);
    } else {
      heap_sub(old_size - new_size);
    }
  } else {
    // A moved block: both existed for a moment.
    heap_add(new_size);
    heap_sub(old_size);
  }
  return q;
}

void __wrap_free(void* p) {
  if (p != nullptr) {
    heap_sub(malloc_usable_size(p));
  }
  __real_free(p);
}

}  // extern "C"

namespace {

using kess_bench::kPassword;

constexpr double kMiB = 1024.0 * 1024.0;

// A vault of |count| entries (the shared benchmark records) and its file,
// made on first use and kept for the whole run; the file that save writes.
struct LargeVault {
  const kess_vault* vault;
  size_t count;
  std::string open_path;
  std::string save_path;
};

// Null when the vault or its file cannot be made.
const LargeVault* large_vault(size_t count) {
  static std::map<size_t, LargeVault> vaults;
  auto found = vaults.find(count);
  if (found == vaults.end()) {
    const kess_vault* vault = kess_bench::store_vault(count);
    std::string path = kess_bench::vault_file(count);
    if (vault == nullptr || path.empty()) {
      return nullptr;
    }
    std::string save_path = kess_bench::folder().file(
        "heap-save-" + std::to_string(count) + ".kess");
    found =
        vaults.emplace(count, LargeVault{vault, count, path, save_path}).first;
  }
  return &found->second;
}

double file_size(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<double>(st.st_size) : 0;
}

benchmark::Counter bytes_counter(double value) {
  return benchmark::Counter(value, benchmark::Counter::kDefaults,
                            benchmark::Counter::kIs1024);
}

void BM_VaultFileOpen(benchmark::State& state) {
  const LargeVault* large = large_vault(static_cast<size_t>(state.range(0)));
  if (large == nullptr) {
    state.SkipWithError("cannot make the vault file");
    return;
  }
  const std::string path = large->open_path;
  size_t peak = 0;
  for (auto _ : state) {
    size_t before = heap_mark();
    kess_vault* vault = nullptr;
    kess_status status = kess_vault_open(kPassword, path.c_str(), &vault);
    size_t used = heap_peak.load(std::memory_order_relaxed) - before;
    if (status != KESS_OK) {
      state.SkipWithError("kess_vault_open failed");
      break;
    }
    state.PauseTiming();
    kess_vault_close(vault);
    if (used > peak) {
      peak = used;
    }
    state.ResumeTiming();
  }
  if (state.error_occurred()) {
    return;
  }
  // The new handle's entry array alone is this large; a smaller peak means
  // that the library's allocations were not counted.
  if (peak < large->count * sizeof(kess_entry)) {
    state.SkipWithError("the heap counter missed the library's allocations");
    return;
  }
  double file = file_size(path);
  double target = 1.2 * file + 16 * kMiB;
  state.SetBytesProcessed(static_cast<int64_t>(file) *
                          static_cast<int64_t>(state.iterations()));
  state.counters["file_bytes"] = bytes_counter(file);
  state.counters["peak_heap_bytes"] = bytes_counter(static_cast<double>(peak));
  state.counters["peak_per_file_byte"] = static_cast<double>(peak) / file;
  state.counters["target_bytes"] = bytes_counter(target);
  state.counters["within_target"] = static_cast<double>(peak) <= target;
}
BENCHMARK(BM_VaultFileOpen)
    ->ArgName("entries")
    ->Arg(2000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_VaultFileSave(benchmark::State& state) {
  const LargeVault* large = large_vault(static_cast<size_t>(state.range(0)));
  if (large == nullptr) {
    state.SkipWithError("cannot make the vault file");
    return;
  }
  const std::string path = large->save_path;
  size_t peak = 0;
  for (auto _ : state) {
    size_t before = heap_mark();
    kess_status status = kess_vault_save(large->vault, path.c_str());
    size_t used = heap_peak.load(std::memory_order_relaxed) - before;
    size_t after = heap_live.load(std::memory_order_relaxed);
    if (status != KESS_OK) {
      state.SkipWithError("kess_vault_save failed");
      break;
    }
    if (after != before) {
      state.SkipWithError("kess_vault_save left heap allocated");
      break;
    }
    if (used > peak) {
      peak = used;
    }
  }
  if (state.error_occurred()) {
    return;
  }
  double file = file_size(path);
  double target = 16 * kMiB;
  state.SetBytesProcessed(static_cast<int64_t>(file) *
                          static_cast<int64_t>(state.iterations()));
  state.counters["file_bytes"] = bytes_counter(file);
  state.counters["peak_extra_heap_bytes"] =
      bytes_counter(static_cast<double>(peak));
  state.counters["target_bytes"] = bytes_counter(target);
  state.counters["within_target"] = static_cast<double>(peak) <= target;
}
BENCHMARK(BM_VaultFileSave)
    ->ArgName("entries")
    ->Arg(2000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
