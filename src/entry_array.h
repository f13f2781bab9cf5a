// The memory of a handle's entry array.
//
// A small array comes from the C allocator. From kMappedArrayBytes on, the
// array is an anonymous private mapping of its own, a whole number of
// 2 MiB huge pages long, advised for transparent huge pages, left out of
// core dumps and wiped in a forked child. Such an array grows with mremap:
// the kernel moves its page tables instead of copying its bytes, so growing
// a vault of any size costs microseconds, no copy of a record is left
// behind, and the slots it gains are untouched zero pages until written.
//
// Which kind an array is follows from its capacity alone, so nothing beside
// the handle's entry_capacity needs to record it.
#ifndef KESSARIN_SRC_ENTRY_ARRAY_H_
#define KESSARIN_SRC_ENTRY_ARRAY_H_

#include "kessarin.h"

#include <stddef.h>

namespace kess {

// The smallest array, in bytes, that gets a mapping of its own: 97 slots
// and up. The 32 slots of a new vault stay on the C allocator's heap.
constexpr size_t kMappedArrayBytes = size_t{4} << 20;

// True when an array of |capacity| slots is a mapping of its own.
bool is_mapped_array(size_t capacity);

// A zeroed array of |capacity| slots, at least one; null when out of
// memory or when its size would overflow.
kess_entry* allocate_entry_array(size_t capacity);

// Grows |*entries| from |capacity| to |larger| slots, keeping the first
// |used| records. False when out of memory or when the size would
// overflow; |*entries| is then unchanged and usable. The slots gained are
// not initialised.
[[nodiscard]] bool grow_entry_array(kess_entry** entries, size_t used,
                                    size_t capacity, size_t larger);

// Wipes the first |used| records, then releases the array of |capacity|
// slots. Accepts null.
void free_entry_array(kess_entry* entries, size_t used, size_t capacity);

// Advises transparent huge pages for the whole huge pages inside |block|,
// a fresh block of the C allocator of |size| bytes that nothing has
// written yet, when it is at least kMappedArrayBytes long: the arrays that
// list and search hand out, which the caller frees with free(). Writing
// them then takes one fault per 2 MiB rather than per 4 KiB. Advice only:
// nothing changes for the allocator, which owns the block's edges.
void advise_huge_pages(void* block, size_t size);

}  // namespace kess

#endif  // KESSARIN_SRC_ENTRY_ARRAY_H_
