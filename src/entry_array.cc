// Entry arrays on the C allocator's heap and in mappings of their own.
#include "entry_array.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include "secure.h"

namespace kess {
namespace {

// Mappings start on huge-page boundaries and their accessible part is
// whole huge pages long, so that every page of an array can be a 2 MiB one
// and mremap moves page tables a whole 2 MiB at a time.
constexpr size_t kHugePage = size_t{2} << 20;

// The room a mapping holds: every capacity an array reaches by doubling
// before it passes the most entries a file holds is below twice that
// number. 4 GiB of address space, on a 64-bit system.
constexpr size_t kRoomSlots = size_t{2} * KESS_MAX_SAVED_ENTRIES;

// The bytes of |capacity| records; false on overflow.
bool array_bytes(size_t capacity, size_t* bytes) {
  return !__builtin_mul_overflow(capacity, sizeof(kess_entry), bytes);
}

// |bytes| rounded up to whole huge pages; false on overflow.
bool huge_page_length(size_t bytes, size_t* length) {
  if (bytes > SIZE_MAX - (kHugePage - 1)) {
    return false;
  }
  *length = (bytes + kHugePage - 1) & ~(kHugePage - 1);
  return true;
}

// The accessible length of the mapping of |capacity| slots; false on
// overflow.
bool open_length(size_t capacity, size_t* length) {
  size_t bytes = 0;
  return array_bytes(capacity, &bytes) && huge_page_length(bytes, length);
}

// Inaccessible address space of |length| bytes (whole huge pages) that
// starts on a huge-page boundary, advised as every mapped array is; null
// when there is none. The kernel aligns only some mappings, so this one
// asks for a huge page more and gives back what lies outside the boundary.
uint8_t* reserve(size_t length) {
  if (length > SIZE_MAX - kHugePage) {
    return nullptr;
  }
  void* p = mmap(nullptr, length + kHugePage, PROT_NONE,
                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    return nullptr;
  }
  auto* const start = static_cast<uint8_t*>(p);
  const auto at = reinterpret_cast<uintptr_t>(start);
  auto* const aligned =
      start + (((at + kHugePage - 1) & ~(kHugePage - 1)) - at);
  const size_t head = static_cast<size_t>(aligned - start);
  if (head != 0) {
    (void)munmap(start, head);
  }
  (void)munmap(aligned + length, kHugePage - head);
  // Advice, not conditions: a kernel without one of these still gives a
  // working array. Growth, in place or by mremap, keeps all three.
  (void)madvise(aligned, length, MADV_HUGEPAGE);
  (void)madvise(aligned, length, MADV_DONTDUMP);
  (void)madvise(aligned, length, MADV_WIPEONFORK);
  return aligned;
}

// Makes |length| bytes at |at|, inside a reservation, readable and
// writable: this is where the memory is charged.
bool open_up(uint8_t* at, size_t length) {
  return mprotect(at, length, PROT_READ | PROT_WRITE) == 0;
}

// A mapping for |capacity| slots: with room to grow when it can have it,
// else of the array's exact length. Anonymous memory starts zeroed.
kess_entry* map_array(size_t capacity, size_t* mapping) {
  size_t length = 0;
  size_t room = 0;
  if (!open_length(capacity, &length)) {
    return nullptr;
  }
  if (open_length(kRoomSlots, &room) && room > length) {
    if (uint8_t* p = reserve(room)) {
      if (open_up(p, length)) {
        *mapping = room;
        return reinterpret_cast<kess_entry*>(p);
      }
      (void)munmap(p, room);
    }
  }
  // Without the room: no address space for it, or a commit limit that the
  // exact length may still fit under.
  uint8_t* p = reserve(length);
  if (p == nullptr) {
    return nullptr;
  }
  if (!open_up(p, length)) {
    (void)munmap(p, length);
    return nullptr;
  }
  *mapping = length;
  return reinterpret_cast<kess_entry*>(p);
}

// A mapped array grown from |capacity| to |larger| slots.
bool grow_mapping(kess_entry** entries, size_t* mapping, size_t capacity,
                  size_t larger) {
  size_t old_length = 0;
  size_t new_length = 0;
  if (!open_length(capacity, &old_length) ||
      !open_length(larger, &new_length)) {
    return false;
  }
  auto* const base = reinterpret_cast<uint8_t*>(*entries);
  if (new_length <= old_length) {
    return true;
  }
  if (new_length <= *mapping) {
    return open_up(base + old_length, new_length - old_length);
  }
  // Past the room: the accessible part moves to a mapping of the new
  // length, and the room left behind is given back.
  void* moved = mremap(base, old_length, new_length, MREMAP_MAYMOVE);
  if (moved == MAP_FAILED) {
    return false;
  }
  if (*mapping > old_length) {
    (void)munmap(base + old_length, *mapping - old_length);
  }
  *entries = static_cast<kess_entry*>(moved);
  *mapping = new_length;
  return true;
}

}  // namespace

bool is_mapped_array(size_t capacity) {
  size_t bytes = 0;
  return !array_bytes(capacity, &bytes) || bytes >= kMappedArrayBytes;
}

kess_entry* allocate_entry_array(size_t capacity, size_t* mapping) {
  size_t bytes = 0;
  if (capacity == 0 || !array_bytes(capacity, &bytes)) {
    return nullptr;
  }
  if (is_mapped_array(capacity)) {
    return map_array(capacity, mapping);
  }
  auto* entries =
      static_cast<kess_entry*>(calloc(capacity, sizeof(kess_entry)));
  if (entries != nullptr) {
    *mapping = 0;
  }
  return entries;
}

bool grow_entry_array(kess_entry** entries, size_t* mapping, size_t used,
                      size_t capacity, size_t larger) {
  size_t old_bytes = 0;
  size_t new_bytes = 0;
  if (!array_bytes(capacity, &old_bytes) || !array_bytes(larger, &new_bytes)) {
    return false;
  }
  if (*mapping != 0) {
    return grow_mapping(entries, mapping, capacity, larger);
  }
  // From the heap, into a larger heap block or a first mapping. The old
  // block is wiped before it is freed, which realloc would not do, so no
  // copy of the records is left in freed memory.
  size_t grown_mapping = 0;
  kess_entry* grown = is_mapped_array(larger)
                          ? map_array(larger, &grown_mapping)
                          : static_cast<kess_entry*>(malloc(new_bytes));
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
  *mapping = grown_mapping;
  return true;
}

void free_entry_array(kess_entry* entries, size_t mapping, size_t used) {
  if (entries == nullptr) {
    return;
  }
  // used <= capacity, and the array was sized by a checked product.
  wipe(entries, used * sizeof(kess_entry));
  if (mapping == 0) {
    free(entries);
    return;
  }
  (void)munmap(entries, mapping);
}

void* allocate_result_block(size_t bytes, bool zeroed) {
  if (bytes == 0) {
    return nullptr;
  }
  if (zeroed) {
    void* block = calloc(1, bytes);
    if (block != nullptr && bytes >= kMappedArrayBytes) {
      // Only the huge pages wholly inside the block: the allocator owns
      // its edges.
      const auto start = reinterpret_cast<uintptr_t>(block);
      const uintptr_t first =
          (start + kHugePage - 1) & ~uintptr_t{kHugePage - 1};
      const uintptr_t last = (start + bytes) & ~uintptr_t{kHugePage - 1};
      if (last > first) {
        (void)madvise(reinterpret_cast<void*>(first), last - first,
                      MADV_HUGEPAGE);
      }
    }
    return block;
  }
  if (bytes < kMappedArrayBytes) {
    return malloc(bytes);
  }
  size_t length = 0;
  void* block = nullptr;
  if (!huge_page_length(bytes, &length) ||
      posix_memalign(&block, kHugePage, length) != 0) {
    return nullptr;
  }
  // The block is whole huge pages of its own: the advice reaches no other
  // allocation.
  (void)madvise(block, length, MADV_HUGEPAGE);
  return block;
}

}  // namespace kess
