// The id index of a handle: a hash table from an entry's id to its slot.
//
// Open addressing with linear probing over a power-of-two number of
// buckets, never more than half full, so every probe run ends at an empty
// bucket within a few steps. Each slot in use has exactly one bucket, which
// holds a 32-bit hash of the slot's id text (its bytes up to the first NUL,
// or all 37 when there is none) and the slot number. The ids themselves stay
// in the records.
//
// A vault read from a file may hold one id in several slots. A lookup
// therefore reads the whole run of its hash and keeps the smallest slot
// whose id is equal: exactly the first slot that a scan in slot order would
// find.
//
// Memory comes from calloc and is wiped before it is freed: the hashes say
// something about the ids. The index takes at most four 8-byte buckets per
// slot of the entry array (32 bytes beside 43,608).
#ifndef KESSARIN_SRC_ID_INDEX_H_
#define KESSARIN_SRC_ID_INDEX_H_

#include "kessarin.h"

#include <stddef.h>
#include <stdint.h>

#include "entry.h"

namespace kess {

// A slot number that no slot in use has.
constexpr size_t kNoSlot = static_cast<size_t>(-1);

// The most entries an index holds: a slot number plus one fits 32 bits, a
// bucket number too (at most 2^32 buckets), and the table's size, below 32
// bytes per entry, fits size_t.
constexpr size_t kMaxIndexedEntries =
    SIZE_MAX / 32 < (size_t{1} << 31) ? SIZE_MAX / 32 : size_t{1} << 31;

// slot_plus_one is 0 in an empty bucket, so that calloc'd buckets are empty.
struct IdBucket {
  uint32_t hash;
  uint32_t slot_plus_one;
};
static_assert(sizeof(IdBucket) == 8);

// Zero-initialised, it holds no table. A plain aggregate: it lives inside
// the calloc'd handle.
struct IdIndex {
  IdBucket* buckets;    // bucket_count buckets
  size_t bucket_count;  // a power of two; 0 when there is no table
};

// The hash of an id's text, as the buckets hold it.
uint32_t hash_id(FieldText id);

// True when |index| has room for |count| entries at its load limit.
bool index_fits(const IdIndex& index, size_t count);

// Allocates an empty table with room for |count| entries into |out|. False
// when out of memory or when |count| exceeds kMaxIndexedEntries; |out| is
// then untouched.
[[nodiscard]] bool allocate_index(size_t count, IdIndex* out);

// Wipes and frees the table, leaving |index| without one.
void free_index(IdIndex* index);

// Moves every bucket of |index| into |larger|, an empty table with room for
// all of them, then frees the old table and adopts |larger|'s. Cannot fail.
void rehash_index(IdIndex* index, IdIndex* larger);

// The smallest slot whose id equals |id|, |hash| being hash_id(id); kNoSlot
// when there is none.
size_t index_find(const IdIndex& index, const kess_entry* entries, FieldText id,
                  uint32_t hash);

// Records that |slot| holds an id of hash |hash|. The table must have room
// for one more entry.
void index_insert(IdIndex* index, uint32_t hash, size_t slot);

// Forgets |slot|, whose id has hash |hash|.
void index_remove(IdIndex* index, uint32_t hash, size_t slot);

// Records that the entry of hash |hash| moved from slot |from| to slot |to|.
void index_move(IdIndex* index, uint32_t hash, size_t from, size_t to);

// A table for the |count| entries of |entries|, duplicate ids included,
// into |out|. False when out of memory or too many; |out| is then untouched.
[[nodiscard]] bool build_index(const kess_entry* entries, size_t count,
                               IdIndex* out);

}  // namespace kess

#endif  // KESSARIN_SRC_ID_INDEX_H_
