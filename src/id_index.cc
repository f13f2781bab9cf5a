// The id index: open addressing, linear probing, backward-shift deletion.
#include "id_index.h"

#include <stdlib.h>

#include "secure.h"

namespace kess {
namespace {

// The smallest table: 32 bytes, four buckets for a one-slot array.
constexpr size_t kMinBuckets = 4;

// The smallest power of two that is at least twice |count| and at least
// kMinBuckets; 0 when |count| is above kMaxIndexedEntries.
size_t buckets_for(size_t count) {
  if (count > kMaxIndexedEntries) {
    return 0;
  }
  size_t buckets = kMinBuckets;
  while (buckets / 2 < count) {
    buckets *= 2;
  }
  return buckets;
}

size_t mask_of(const IdIndex& index) { return index.bucket_count - 1; }

uint32_t slot_field(size_t slot) { return static_cast<uint32_t>(slot + 1); }

// The bucket that holds |slot|, in the run of |hash|. Every slot in use has
// one, so the probe ends there.
IdBucket& bucket_of(const IdIndex& index, uint32_t hash, size_t slot) {
  const size_t mask = mask_of(index);
  const uint32_t wanted = slot_field(slot);
  size_t i = hash & mask;
  while (index.buckets[i].slot_plus_one != wanted) {
    i = (i + 1) & mask;
  }
  return index.buckets[i];
}

}  // namespace

uint32_t hash_id(FieldText id) {
  // FNV-1a over the id's bytes, then a 64-bit finaliser so that the low
  // bits, which pick the bucket, depend on every byte.
  uint64_t h = 0xcbf29ce484222325u;
  for (size_t i = 0; i < id.size; ++i) {
    h ^= static_cast<unsigned char>(id.data[i]);
    h *= 0x100000001b3u;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdu;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53u;
  h ^= h >> 33;
  return static_cast<uint32_t>(h);
}

bool index_fits(const IdIndex& index, size_t count) {
  return count <= index.bucket_count / 2;
}

bool allocate_index(size_t count, IdIndex* out) {
  size_t buckets = buckets_for(count);
  if (buckets == 0) {
    return false;
  }
  auto* table = static_cast<IdBucket*>(calloc(buckets, sizeof(IdBucket)));
  if (table == nullptr) {
    return false;
  }
  out->buckets = table;
  out->bucket_count = buckets;
  return true;
}

void free_index(IdIndex* index) {
  if (index->buckets != nullptr) {
    wipe(index->buckets, index->bucket_count * sizeof(IdBucket));
    free(index->buckets);
  }
  index->buckets = nullptr;
  index->bucket_count = 0;
}

void rehash_index(IdIndex* index, IdIndex* larger) {
  const size_t mask = mask_of(*larger);
  for (size_t i = 0; i < index->bucket_count; ++i) {
    const IdBucket bucket = index->buckets[i];
    if (bucket.slot_plus_one == 0) {
      continue;
    }
    size_t j = bucket.hash & mask;
    while (larger->buckets[j].slot_plus_one != 0) {
      j = (j + 1) & mask;
    }
    larger->buckets[j] = bucket;
  }
  free_index(index);
  *index = *larger;
  *larger = IdIndex{};
}

size_t index_find(const IdIndex& index, const kess_entry* entries, FieldText id,
                  uint32_t hash) {
  const size_t mask = mask_of(index);
  size_t found = kNoSlot;
  for (size_t i = hash & mask; index.buckets[i].slot_plus_one != 0;
       i = (i + 1) & mask) {
    const IdBucket& bucket = index.buckets[i];
    if (bucket.hash != hash) {
      continue;
    }
    size_t slot = bucket.slot_plus_one - size_t{1};
    if (slot < found && id_equals(entries[slot].id, id)) {
      found = slot;
    }
  }
  return found;
}

void index_insert(IdIndex* index, uint32_t hash, size_t slot) {
  const size_t mask = mask_of(*index);
  size_t i = hash & mask;
  while (index->buckets[i].slot_plus_one != 0) {
    i = (i + 1) & mask;
  }
  index->buckets[i] = IdBucket{hash, slot_field(slot)};
}

void index_remove(IdIndex* index, uint32_t hash, size_t slot) {
  const size_t mask = mask_of(*index);
  IdBucket* const buckets = index->buckets;
  size_t hole = static_cast<size_t>(&bucket_of(*index, hash, slot) - buckets);
  // Pull back every later bucket of the run that may sit at the hole: one
  // whose own bucket lies at or before the hole, cyclically. Each lookup
  // then still meets its buckets before an empty one.
  for (size_t j = (hole + 1) & mask; buckets[j].slot_plus_one != 0;
       j = (j + 1) & mask) {
    size_t home = buckets[j].hash & mask;
    if (((j - home) & mask) >= ((j - hole) & mask)) {
      buckets[hole] = buckets[j];
      hole = j;
    }
  }
  buckets[hole] = IdBucket{0, 0};
}

void index_move(IdIndex* index, uint32_t hash, size_t from, size_t to) {
  bucket_of(*index, hash, from).slot_plus_one = slot_field(to);
}

bool build_index(const kess_entry* entries, size_t count, IdIndex* out) {
  IdIndex index = {};
  if (!allocate_index(count, &index)) {
    return false;
  }
  for (size_t slot = 0; slot < count; ++slot) {
    index_insert(&index, hash_id(field_text(entries[slot].id)), slot);
  }
  *out = index;
  return true;
}

}  // namespace kess
