// The entry store: add, update, delete, get, list and search on a handle.
//
// Slot order is the order that listing, searching and the vault file show:
// an add appends, an update keeps the slot, a delete moves the last entry
// into the freed slot. Records move only as whole 43,608-byte copies, so the
// extension areas travel with them.
#include "store.h"

#include <stdlib.h>
#include <string.h>

#include "entry.h"
#include "secure.h"
#include "vault.h"

namespace kess {

size_t find_slot(const kess_vault& vault, FieldText id) {
  for (size_t i = 0; i < vault.entry_count; ++i) {
    if (id_equals(vault.entries[i].id, id)) {
      return i;
    }
  }
  return kNoSlot;
}

namespace {

// Doubles the entry array. The old array is wiped before it is freed, which
// realloc would not do, so no copy of the records is left in freed memory.
// On failure the vault is unchanged.
[[nodiscard]] kess_status grow(kess_vault& vault) {
  size_t capacity = 0;
  size_t bytes = 0;
  if (__builtin_mul_overflow(vault.entry_capacity, size_t{2}, &capacity) ||
      __builtin_mul_overflow(capacity, sizeof(kess_entry), &bytes)) {
    return KESS_ERR_NOMEM;
  }
  auto* entries = static_cast<kess_entry*>(malloc(bytes));
  if (entries == nullptr) {
    return KESS_ERR_NOMEM;
  }
  size_t used = vault.entry_count * sizeof(kess_entry);
  if (used != 0) {
    memcpy(entries, vault.entries, used);
  }
  wipe(vault.entries, used);
  free(vault.entries);
  vault.entries = entries;
  vault.entry_capacity = capacity;
  return KESS_OK;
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
  if (kess::find_slot(*vault, kess::field_text(entry->id)) != kess::kNoSlot) {
    return KESS_ERR_DUPLICATE;
  }
  if (vault->entry_count == vault->entry_capacity) {
    kess_status status = kess::grow(*vault);
    if (status != KESS_OK) {
      return status;
    }
  }
  memcpy(&vault->entries[vault->entry_count], entry, sizeof *entry);
  ++vault->entry_count;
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
  size_t slot = kess::find_slot(*vault, kess::id_text(id));
  if (slot == kess::kNoSlot) {
    return KESS_ERR_NOT_FOUND;
  }
  size_t last = vault->entry_count - 1;
  if (slot != last) {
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
  size_t found = 0;
  for (size_t i = 0; i < vault->entry_count; ++i) {
    found += kess::matches(vault->entries[i], query, query_size) ? 1 : 0;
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
  for (size_t i = 0; i < vault->entry_count && next < found; ++i) {
    if (kess::matches(vault->entries[i], query, query_size)) {
      memcpy(&result[next++], &vault->entries[i], sizeof(kess_entry));
    }
  }
  *out_entries = result;
  *result_count = found;
  return KESS_OK;
}

}  // extern "C"
