// The entry store on a handle.
//
// Entries are found through the handle's id index (id_index.h), which every
// change to the slots keeps up to date. An add makes every allocation it
// needs before it changes anything it cannot take back, so a failed one
// leaves the vault as it was.
#include "store.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <utility>

#include "entry_array.h"
#include "vault.h"

namespace kess {
size_t find_slot(const kess_vault& vault, FieldText id) {
  return index_find(vault.index, vault.entries, id, hash_id(id));
}

const kess_entry* find_entry(const kess_vault& vault, FieldText id) {
  size_t slot = find_slot(vault, id);
  return slot == kNoSlot ? nullptr : &vault.entries[slot];
}

kess_status add_entry(kess_vault& vault, const kess_entry& entry) {
  const FieldText id = field_text(entry.id);
  const uint32_t hash = hash_id(id);
  if (index_find(vault.index, vault.entries, id, hash) != kNoSlot) {
    return KESS_ERR_DUPLICATE;
  }
  // entry_count <= entry_capacity, a count of allocated records: no overflow.
  const size_t count = vault.entry_count + 1;
  // The index grows first, since a new table is simply freed again if the
  // array cannot grow; a grown array cannot be taken back.
  IdIndex index = {};
  if (!index_fits(vault.index, count) && !allocate_index(count, &index)) {
    return KESS_ERR_NOMEM;
  }
  if (vault.entry_count == vault.entry_capacity) {
    size_t capacity = 0;
    if (__builtin_mul_overflow(vault.entry_capacity, size_t{2}, &capacity) ||
        !grow_entry_array(&vault.entries, &vault.entry_mapping,
                          vault.entry_count, vault.entry_capacity, capacity)) {
      free_index(&index);  // never held a slot
      return KESS_ERR_NOMEM;
    }
    vault.entry_capacity = capacity;
  }
  // Nothing below can fail.
  if (index.buckets != nullptr) {
    rehash_index(&vault.index, &index);
  }
  memcpy(&vault.entries[vault.entry_count], &entry, sizeof entry);
  index_insert(&vault.index, hash, vault.entry_count);
  vault.entry_count = count;
  return KESS_OK;
}

kess_status update_entry(kess_vault& vault, const kess_entry& entry) {
  size_t slot = find_slot(vault, field_text(entry.id));
  if (slot == kNoSlot) {
    return KESS_ERR_NOT_FOUND;
  }
  memcpy(&vault.entries[slot], &entry, sizeof entry);
  return KESS_OK;
}

kess_status delete_entry(kess_vault& vault, FieldText id) {
  const uint32_t hash = hash_id(id);
  size_t slot = index_find(vault.index, vault.entries, id, hash);
  if (slot == kNoSlot) {
    return KESS_ERR_NOT_FOUND;
  }
  index_remove(&vault.index, hash, slot);
  size_t last = vault.entry_count - 1;
  if (slot != last) {
    index_move(&vault.index, hash_id(field_text(vault.entries[last].id)), last,
               slot);
    memcpy(&vault.entries[slot], &vault.entries[last], sizeof(kess_entry));
  }
  wipe(&vault.entries[last], sizeof(kess_entry));
  --vault.entry_count;
  return KESS_OK;
}

kess_status list_entries(const kess_vault& vault,
                         RecordArray<kess_entry>* out) {
  return collect_entries(vault, nullptr, WholeRecord{}, out);
}

kess_status search_entries(const kess_vault& vault, const char* query,
                           RecordArray<kess_entry>* out) {
  return collect_entries(vault, query, WholeRecord{}, out);
}

}  // namespace kess
