// Entry arrays on the C allocator's heap and in mappings of their own.
#include "entry_array.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include "secure.h"

namespace kess {
namespace {

// Mappings are whole huge pages long, so that the kernel places them, and
// mremap moves them, on huge-page boundaries, where page tables move a
// whole 2 MiB at a time.
constexpr size_t kHugePage = size_t{2} << 20;

// The bytes of |capacity| records; false on overflow.
bool array_bytes(size_t capacity, size_t* bytes) {
  return !__builtin_mul_overflow(capacity, sizeof(kess_entry), bytes);
}

// The length of the mapping for an array of |bytes|; false on overflow.
bool mapping_length(size_t bytes, size_t* length) {
  if (bytes > SIZE_MAX - (kHugePage - 1)) {
    return false;
  }
  *length = (bytes + kHugePage - 1) & ~(kHugePage - 1);
  return true;
}

void* map_array(size_t length) {
  void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    return nullptr;
  }
  // Advice, not conditions: a kernel without one of these still gives a
  // working array. mremap carries all three along as the array grows.
  (void)madvise(p, length, MADV_HUGEPAGE);
  (void)madvise(p, length, MADV_DONTDUMP);
  (void)madvise(p, length, MADV_WIPEONFORK);
  return p;
}

}  // namespace

bool is_mapped_array(size_t capacity) {
  size_t bytes = 0;
  return !array_bytes(capacity, &bytes) || bytes >= kMappedArrayBytes;
}

kess_entry* allocate_entry_array(size_t capacity) {
  size_t bytes = 0;
  if (capacity == 0 || !array_bytes(capacity, &bytes)) {
    return nullptr;
  }
  if (!is_mapped_array(capacity)) {
    return static_cast<kess_entry*>(calloc(capacity, sizeof(kess_entry)));
  }
  size_t length = 0;
  if (!mapping_length(bytes, &length)) {
    return nullptr;
  }
  // Anonymous mappings start zeroed.
  return static_cast<kess_entry*>(map_array(length));
}

bool grow_entry_array(kess_entry** entries, size_t used, size_t capacity,
                      size_t larger) {
  size_t old_bytes = 0;
  size_t new_bytes = 0;
  if (!array_bytes(capacity, &old_bytes) || !array_bytes(larger, &new_bytes)) {
    return false;
  }
  if (is_mapped_array(capacity)) {
    size_t old_length = 0;
    size_t new_length = 0;
    if (!mapping_length(old_bytes, &old_length) ||
        !mapping_length(new_bytes, &new_length)) {
      return false;
    }
    if (new_length == old_length) {
      return true;
    }
    void* moved =
        mremap(*entries, old_length, new_length, MREMAP_MAYMOVE, nullptr);
    if (moved == MAP_FAILED) {
      return false;
    }
    *entries = static_cast<kess_entry*>(moved);
    return true;
  }
  // From the heap, into a larger heap block or a first mapping. The old
  // block is wiped before it is freed, which realloc would not do, so no
  // copy of the records is left in freed memory.
  kess_entry* grown = nullptr;
  if (is_mapped_array(larger)) {
    size_t length = 0;
    if (!mapping_length(new_bytes, &length)) {
      return false;
    }
    grown = static_cast<kess_entry*>(map_array(length));
  } else {
    grown = static_cast<kess_entry*>(malloc(new_bytes));
  }
  if (grown == nullptr) {
    return false;
  }
  // used <= capacity, so this product was checked above.
  size_t used_bytes = used * sizeof(kess_entry);
  if (used_bytes != 0) {
    memcpy(grown, *entries, used_bytes);
  }
  wipe(*entries, used_bytes);
  free(*entries);
  *entries = grown;
  return true;
}

void advise_huge_pages(void* block, size_t size) {
  if (size < kMappedArrayBytes) {
    return;
  }
  const auto start = reinterpret_cast<uintptr_t>(block);
  const uintptr_t first = (start + kHugePage - 1) & ~uintptr_t{kHugePage - 1};
  const uintptr_t last = (start + size) & ~uintptr_t{kHugePage - 1};
  if (last > first) {
    (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
}

void free_entry_array(kess_entry* entries, size_t used, size_t capacity) {
  if (entries == nullptr) {
    return;
  }
  // used <= capacity, and the array was sized by a checked product.
  wipe(entries, used * sizeof(kess_entry));
  if (!is_mapped_array(capacity)) {
    free(entries);
    return;
  }
  size_t length = 0;
  (void)mapping_length(capacity * sizeof(kess_entry), &length);
  (void)munmap(entries, length);
}

}  // namespace kess
