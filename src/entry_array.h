// The memory of a handle's entry array, and of the large arrays that list
// and search hand out.
//
// A small array comes from the C allocator. From kMappedArrayBytes on, the
// array lives in an anonymous private mapping of its own that starts on a
// 2 MiB boundary, advised for transparent huge pages, left out of core
// dumps and wiped in a forked child. Its slots fill the first whole huge
// pages of the mapping; behind them the mapping holds inaccessible address
// space, so that the array grows in place by opening more of it with
// mprotect: no page moves, no record is copied, and the slots gained are
// untouched zero pages until written. Inaccessible address space costs no
// memory and no commit charge, so under strict overcommit accounting the
// growth is charged, and may fail, exactly as a new mapping of that size.
// The room held is enough for every capacity below twice the most entries
// a file holds; an array that outgrows it, or whose mapping could not get
// the room, grows with mremap, which moves page tables rather than bytes.
//
// Which kind an array is follows from its capacity alone. How much address
// space a mapping holds does not: the handle keeps it (entry_mapping).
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

// A zeroed array of |capacity| slots, at least one, and in |*mapping| the
// bytes of address space its mapping holds (0 for an array on the heap);
// null, with |*mapping| untouched, when out of memory or when its size
// would overflow.
kess_entry* allocate_entry_array(size_t capacity, size_t* mapping);

// Grows |*entries|, held in |*mapping| bytes, from |capacity| to |larger|
// slots, keeping the first |used| records. False when out of memory or
// when the size would overflow; |*entries| and |*mapping| are then
// unchanged and usable. The slots gained are not initialised.
[[nodiscard]] bool grow_entry_array(kess_entry** entries, size_t* mapping,
                                    size_t used, size_t capacity,
                                    size_t larger);

// Wipes the first |used| records, then releases the array and the
// |mapping| bytes of address space that hold it. Accepts null.
void free_entry_array(kess_entry* entries, size_t mapping, size_t used);

// A block of the C allocator for |bytes| of records that list or search
// hand out, which the caller frees with free(). From kMappedArrayBytes on,
// its whole huge pages are advised for transparent huge pages before
// anything writes them, so that writing it takes one fault per 2 MiB.
// Unless |zeroed|, its contents are undefined, and a large one starts on a
// 2 MiB boundary, as a mapped entry array does, with its length rounded up
// to whole huge pages: records copied whole from the array then move
// between equally aligned addresses, memcpy's fast case. A zeroed one comes
// from calloc, which gets fresh pages zeroed from the kernel, instead of
// zeroing them a second time. Null when out of memory or when |bytes| is 0.
void* allocate_result_block(size_t bytes, bool zeroed);

}  // namespace kess

#endif  // KESSARIN_SRC_ENTRY_ARRAY_H_
