// Time and heap of opening and saving a large vault file.
//
// Heap counting: this binary is linked with --wrap for malloc, calloc,
// realloc and free, and for mmap, mprotect, mremap and munmap, which hold the
// entry arrays of large vaults, so every call that the library's objects and
// this file make goes through the counters below, which keep the live and the
// peak number of bytes (as malloc_usable_size gives them; mappings by their
// accessible pages, so that address space held with PROT_NONE counts only
// once mprotect opens it). Only calls from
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
//  - open: peak heap during the call <= 1.05 x file size + 16 MiB;
//  - save: peak heap beyond what was live before the call <= 16 MiB.
#include "kessarin.h"

#include <fcntl.h>
#include <malloc.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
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
void* __real_mmap(void* addr, size_t length, int prot, int flags, int fd,
                  off_t offset);
void* __real_mremap(void* old_address, size_t old_size, size_t new_size,
                    int flags, ...);
int __real_munmap(void* addr, size_t length);
int __real_mprotect(void* addr, size_t length, int prot);
void* __wrap_mmap(void* addr, size_t length, int prot, int flags, int fd,
                  off_t offset);
void* __wrap_mremap(void* old_address, size_t old_size, size_t new_size,
                    int flags, ...);
int __wrap_munmap(void* addr, size_t length);
int __wrap_mprotect(void* addr, size_t length, int prot);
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

// A mapping's length in whole pages.
size_t pages(size_t length) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return (length + page - 1) / page * page;
}

// The bytes of the accessible pages in [|addr|, |addr| + |length|), from
// /proc/self/maps, read into a buffer on the stack so that nothing here
// allocates.
size_t accessible(const void* addr, size_t length) {
  const auto start = reinterpret_cast<uintptr_t>(addr);
  const uintptr_t end = start + length;
  int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return 0;
  }
  size_t found = 0;
  char buffer[4096];
  size_t held = 0;
  ssize_t got = 0;
  while ((got = read(fd, buffer + held, sizeof buffer - held)) > 0) {
    held += static_cast<size_t>(got);
    size_t line = 0;
    for (size_t i = 0; i < held; ++i) {
      if (buffer[i] != '\n') {
        continue;
      }
      buffer[i] = '\0';
      char* rest = nullptr;
      const uintptr_t from = strtoul(buffer + line, &rest, 16);
      const uintptr_t to = strtoul(rest + 1, &rest, 16);
      const uintptr_t low = from > start ? from : start;
      const uintptr_t high = to < end ? to : end;
      if (low < high && strncmp(rest, " ---", 4) != 0) {
        found += high - low;
      }
      line = i + 1;
    }
    memmove(buffer, buffer + line, held - line);
    held -= line;
  }
  close(fd);
  return found;
}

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

void* __wrap_mmap(void* addr, size_t length, int prot, int flags, int fd,
                  off_t offset) {
  void* p = __real_mmap(addr, length, prot, flags, fd, offset);
  if (p != MAP_FAILED && prot != PROT_NONE) {
    heap_add(pages(length));
  }
  return p;
}

int __wrap_mprotect(void* addr, size_t length, int prot) {
  const size_t before = accessible(addr, length);
  int result = __real_mprotect(addr, length, prot);
  if (result == 0) {
    heap_add(accessible(addr, length));
    heap_sub(before);
  }
  return result;
}

void* __wrap_mremap(void* old_address, size_t old_size, size_t new_size,
                    int flags, ...) {
  void* new_address = nullptr;
  if ((flags & MREMAP_FIXED) != 0) {
    va_list args;
    va_start(args, flags);
    new_address = va_arg(args, void*);
    va_end(args);
  }
  void* p = __real_mremap(old_address, old_size, new_size, flags, new_address);
  if (p != MAP_FAILED) {
    heap_add(pages(new_size));
    heap_sub(pages(old_size));
  }
  return p;
}

int __wrap_munmap(void* addr, size_t length) {
  const size_t held = accessible(addr, length);
  int result = __real_munmap(addr, length);
  if (result == 0) {
    heap_sub(held);
  }
  return result;
}

}  // extern "C"

namespace {

using kess_bench::kPassword;

constexpr double kMiB = 1024.0 * 1024.0;

double file_size(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<double>(st.st_size) : 0;
}

benchmark::Counter bytes_counter(double value) {
  return benchmark::Counter(value, benchmark::Counter::kDefaults,
                            benchmark::Counter::kIs1024);
}

// The size of the file at |path| and the heap peak, as the counter
// |peak_name|, against |target| bytes.
void report_heap(benchmark::State& state, const std::string& path, size_t peak,
                 const char* peak_name, double target) {
  double file = file_size(path);
  state.SetBytesProcessed(static_cast<int64_t>(file) *
                          static_cast<int64_t>(state.iterations()));
  state.counters["file_bytes"] = bytes_counter(file);
  state.counters[peak_name] = bytes_counter(static_cast<double>(peak));
  state.counters["target_bytes"] = bytes_counter(target);
  state.counters["within_target"] = static_cast<double>(peak) <= target;
}

// Open of the file of a vault of N entries (the shared benchmark records).
void BM_VaultFileOpen(benchmark::State& state) {
  const std::string path = kess_bench::vault_file_or_skip(state);
  if (path.empty()) {
    return;
  }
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
  if (peak < static_cast<size_t>(state.range(0)) * sizeof(kess_entry)) {
    state.SkipWithError("the heap counter missed the library's allocations");
    return;
  }
  double file = file_size(path);
  report_heap(state, path, peak, "peak_heap_bytes", 1.05 * file + 16 * kMiB);
  state.counters["peak_per_file_byte"] = static_cast<double>(peak) / file;
}
BENCHMARK(BM_VaultFileOpen)
    ->ArgName("entries")
    ->Arg(2000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Save of a vault of N entries over the file of its previous save.
void BM_VaultFileSave(benchmark::State& state) {
  const kess_vault* vault = kess_bench::store_vault_or_skip(state);
  if (vault == nullptr) {
    return;
  }
  const std::string path = kess_bench::folder().file(
      "heap-save-" + std::to_string(state.range(0)) + ".kess");
  size_t peak = 0;
  for (auto _ : state) {
    size_t before = heap_mark();
    kess_status status = kess_vault_save(vault, path.c_str());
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
  report_heap(state, path, peak, "peak_extra_heap_bytes", 16 * kMiB);
}
BENCHMARK(BM_VaultFileSave)
    ->ArgName("entries")
    ->Arg(2000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
