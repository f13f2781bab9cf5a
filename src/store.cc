// The entry store: add, update, delete, get, list and search on a handle.
//
// Slot order is the order that listing, searching and the vault file show:
// an add appends, an update keeps the slot, a delete moves the last entry
// into the freed slot. Records move only as whole 43,608-byte copies, so the
// extension areas travel with them.
//
// Entries are found through the handle's id index (id_index.h), which every
// change to the slots keeps up to date. An add makes every allocation it
// needs before it changes anything, so a failed one leaves the vault as it
// was.
#include "store.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "entry.h"
#include "id_index.h"
#include "secure.h"
#include "vault.h"

namespace kess {

size_t find_slot(const kess_vault& vault, FieldText id) {
  return index_find(vault.index, vault.entries, id, hash_id(id));
}

namespace {

// A search remembers this many matching slots from its counting pass, so
// that a search with few matches reads the vault once.
constexpr size_t kRememberedMatches = 64;

// Allocates the doubled entry array that an add into a full vault needs.
// Null when out of memory; nothing is changed either way.
kess_entry* allocate_larger(const kess_vault& vault, size_t* capacity) {
  size_t bytes = 0;
  if (__builtin_mul_overflow(vault.entry_capacity, size_t{2}, capacity) ||
      __builtin_mul_overflow(*capacity, sizeof(kess_entry), &bytes)) {
    return nullptr;
  }
  return static_cast<kess_entry*>(malloc(bytes));
}

// Moves the records into |entries|. The old array is wiped before it is
// freed, which realloc would not do, so no copy of the records is left in
// freed memory.
void adopt_larger(kess_vault& vault, kess_entry* entries, size_t capacity) {
  size_t used = vault.entry_count * sizeof(kess_entry);
  if (used != 0) {
    memcpy(entries, vault.entries, used);
  }
  wipe(vault.entries, used);
  free(vault.entries);
  vault.entries = entries;
  vault.entry_capacity = capacity;
}

bool matches(const kess_entry& entry, const char* query, size_t query_size) {
  return text_contains(field_text(entry.title), query, query_size) ||
         text_contains(field_text(entry.username), query, query_size) ||
         text_contains(field_text(entry.url), query, query_size);
}

}  // namespace
}  // namespace kess

extern "C" {

KESS_API kess_status kess_vault_add_entry(kess_vault* vault,
                                          const kess_entry* entry) {
  if (vault == nullptr || entry == nullptr) {
    return KESS_ERR_INVALID_ARG;
  }
  const kess::FieldText id = kess::field_text(entry->id);
  const uint32_t hash = kess::hash_id(id);
  if (kess::index_find(vault->index, vault->entries, id, hash) !=
      kess::kNoSlot) {
    return KESS_ERR_DUPLICATE;
  }
  // entry_count <= entry_capacity, a count of allocated records: no overflow.
  const size_t count = vault->entry_count + 1;
  kess_entry* larger = nullptr;
  size_t capacity = 0;
  if (vault->entry_count == vault->entry_capacity) {
    larger = kess::allocate_larger(*vault, &capacity);
    if (larger == nullptr) {
      return KESS_ERR_NOMEM;
    }
  }
  kess::IdIndex index = {};
  if (!kess::index_fits(vault->index, count) &&
      !kess::allocate_index(count, &index)) {
    free(larger);  // never held a record
    return KESS_ERR_NOMEM;
  }
  // Nothing below can fail.
  if (larger != nullptr) {
    kess::adopt_larger(*vault, larger, capacity);
  }
  if (index.buckets != nullptr) {
    kess::rehash_index(&vault->index, &index);
  }
  memcpy(&vault->entries[vault->entry_count], entry, sizeof *entry);
  kess::index_insert(&vault->index, hash, vault->entry_count);
  vault->entry_count = count;
  return KESS_OK;
}

KESS_API kess_status kess_vault_update_entry(kess_vault* vault,
                                             const kess_entry* entry) {
  if (vault == nullptr || entry == nullptr) {
    return KESS_ERR_INVALID_ARG;
  }
  size_t slot = kess::find_slot(*vault, kess::field_text(entry->id));
  if (slot == kess::kNoSlot) {
    return KESS_ERR_NOT_FOUND;
  }
  memcpy(&vault->entries[slot], entry, sizeof *entry);
  return KESS_OK;
}

KESS_API kess_status kess_vault_delete_entry(kess_vault* vault,
                                             const char* id) {
  if (vault == nullptr || id == nullptr) {
    return KESS_ERR_INVALID_ARG;
  }
  const kess::FieldText text = kess::id_text(id);
  const uint32_t hash = kess::hash_id(text);
  size_t slot = kess::index_find(vault->index, vault->entries, text, hash);
  if (slot == kess::kNoSlot) {
    return KESS_ERR_NOT_FOUND;
  }
  kess::index_remove(&vault->index, hash, slot);
  size_t last = vault->entry_count - 1;
  if (slot != last) {
    kess::index_move(&vault->index,
                     kess::hash_id(kess::field_text(vault->entries[last].id)),
                     last, slot);
    memcpy(&vault->entries[slot], &vault->entries[last], sizeof(kess_entry));
  }
  kess::wipe(&vault->entries[last], sizeof(kess_entry));
  --vault->entry_count;
  return KESS_OK;
}

KESS_API kess_status kess_vault_get_entry(const kess_vault* vault,
                                          const char* id,
                                          kess_entry* out_entry) {
  if (vault == nullptr || id == nullptr || out_entry == nullptr) {
    return KESS_ERR_INVALID_ARG;
  }
  size_t slot = kess::find_slot(*vault, kess::id_text(id));
  if (slot == kess::kNoSlot) {
    return KESS_ERR_NOT_FOUND;
  }
  memcpy(out_entry, &vault->entries[slot], sizeof *out_entry);
  return KESS_OK;
}

KESS_API kess_status kess_vault_get_entries(const kess_vault* vault,
                                            kess_entry** out_entries,
                                            size_t* result_count) {
  if (vault == nullptr || out_entries == nullptr || result_count == nullptr) {
    return KESS_ERR_INVALID_ARG;
  }
  if (vault->entry_count == 0) {
    *out_entries = nullptr;
    *result_count = 0;
    return KESS_OK;
  }
  auto* copy =
      static_cast<kess_entry*>(calloc(vault->entry_count, sizeof(kess_entry)));
  if (copy == nullptr) {
    return KESS_ERR_NOMEM;
  }
  memcpy(copy, vault->entries, vault->entry_count * sizeof(kess_entry));
  *out_entries = copy;
  *result_count = vault->entry_count;
  return KESS_OK;
}

KESS_API kess_status kess_vault_search(const kess_vault* vault,
                                       const char* query,
                                       kess_entry** out_entries,
                                       size_t* result_count) {
  if (vault == nullptr || out_entries == nullptr || result_count == nullptr) {
    return KESS_ERR_INVALID_ARG;
  }
  if (query == nullptr || query[0] == '\0') {
    return kess_vault_get_entries(vault, out_entries, result_count);
  }
  size_t query_size = strlen(query);
  // Two passes, so that the result holds exactly as many records as match.
  // The first remembers where its first matches are; the second copies
  // those and reads on only past the last one remembered.
  size_t remembered[kess::kRememberedMatches];
  size_t found = 0;
  for (size_t i = 0; i < vault->entry_count; ++i) {
    if (kess::matches(vault->entries[i], query, query_size)) {
      if (found < kess::kRememberedMatches) {
        remembered[found] = i;
      }
      ++found;
    }
  }
  if (found == 0) {
    *out_entries = nullptr;
    *result_count = 0;
    return KESS_OK;
  }
  auto* result = static_cast<kess_entry*>(calloc(found, sizeof(kess_entry)));
  if (result == nullptr) {
    return KESS_ERR_NOMEM;
  }
  size_t next = 0;
  for (; next < found && next < kess::kRememberedMatches; ++next) {
    memcpy(&result[next], &vault->entries[remembered[next]],
           sizeof(kess_entry));
  }
  for (size_t i = remembered[next - 1] + 1;
       i < vault->entry_count && next < found; ++i) {
    if (kess::matches(vault->entries[i], query, query_size)) {
      memcpy(&result[next++], &vault->entries[i], sizeof(kess_entry));
    }
  }
  *out_entries = result;
  *result_count = found;
  return KESS_OK;
}

}  // extern "C"
