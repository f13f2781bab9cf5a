// The compact 6,712-byte record and the five operations that exchange it.
//
// Each operation converts around one call of its full-record twin. The
// conversions zero the target first and copy each text field no further than
// its size minus one, so every field they produce ends with a NUL inside it,
// whatever the source held.
#include "basic.h"

#include "kessarin.h"

#include <stdlib.h>
#include <string.h>

#include "secure.h"

namespace {

// A bounded string copy into a zeroed field: at most N - 1 bytes, stopping at
// the source's NUL, never reading past the source field.
template <size_t N>
void copy_text(char (&to)[N], const char (&from)[N]) {
  memcpy(to, from, strnlen(from, N - 1));
}

template <class From, class To>
void copy_fields(const From& from, To& to) {
  copy_text(to.id, from.id);
  copy_text(to.title, from.title);
  copy_text(to.username, from.username);
  copy_text(to.password, from.password);
  copy_text(to.notes, from.notes);
  copy_text(to.url, from.url);
  to.created = from.created;
  to.modified = from.modified;
}

// Converts a full-record result array into a new basic-record array. The
// full records are wiped and freed whether or not the conversion succeeds.
[[nodiscard]] kess_status to_basic_array(kess_entry* full, size_t count,
                                         kess_entry_basic** out_entries) {
  kess_status status = KESS_OK;
  if (count == 0) {
    *out_entries = nullptr;
    return status;
  }
  auto* basic =
      static_cast<kess_entry_basic*>(calloc(count, sizeof(kess_entry_basic)));
  if (basic == nullptr) {
    status = KESS_ERR_NOMEM;
  } else {
    for (size_t i = 0; i < count; ++i) {
      copy_fields(full[i], basic[i]);
    }
    *out_entries = basic;
  }
  kess::wipe(full, count * sizeof(kess_entry));
  free(full);
  return status;
}

}  // namespace

namespace kess {

void entry_to_basic(const kess_entry& entry, kess_entry_basic& basic) {
  memset(&basic, 0, sizeof basic);
  copy_fields(entry, basic);
}

void basic_to_entry(const kess_entry_basic& basic, kess_entry& entry) {
  memset(&entry, 0, sizeof entry);
  copy_fields(basic, entry);
}

}  // namespace kess

extern "C" {

KESS_API kess_status kess_vault_add_entry_basic(kess_vault* vault,
                                                const kess_entry_basic* entry) {
  if (vault == nullptr || entry == nullptr) {
    return KESS_ERR_INVALID_ARG;
  }
  kess_entry full;
  kess::WipeOnExit<kess_entry> wipe_full(full);
  kess::basic_to_entry(*entry, full);
  return kess_vault_add_entry(vault, &full);
}

KESS_API kess_status kess_vault_update_entry_basic(
    kess_vault* vault, const kess_entry_basic* entry) {
  if (vault == nullptr || entry == nullptr) {
    return KESS_ERR_INVALID_ARG;
  }
  kess_entry full;
  kess::WipeOnExit<kess_entry> wipe_full(full);
  kess::basic_to_entry(*entry, full);
  return kess_vault_update_entry(vault, &full);
}

KESS_API kess_status kess_vault_get_entry_basic(const kess_vault* vault,
                                                const char* id,
                                                kess_entry_basic* out_entry) {
  if (vault == nullptr || id == nullptr || out_entry == nullptr) {
    return KESS_ERR_INVALID_ARG;
  }
  kess_entry full;
  kess::WipeOnExit<kess_entry> wipe_full(full);
  kess_status status = kess_vault_get_entry(vault, id, &full);
  if (status != KESS_OK) {
    return status;
  }
  kess::entry_to_basic(full, *out_entry);
  return KESS_OK;
}

KESS_API kess_status kess_vault_get_entries_basic(
    const kess_vault* vault, kess_entry_basic** out_entries,
    size_t* result_count) {
  if (vault == nullptr || out_entries == nullptr || result_count == nullptr) {
    return KESS_ERR_INVALID_ARG;
  }
  kess_entry* full = nullptr;
  kess_status status = kess_vault_get_entries(vault, &full, result_count);
  if (status != KESS_OK) {
    return status;
  }
  return to_basic_array(full, *result_count, out_entries);
}

KESS_API kess_status kess_vault_search_basic(const kess_vault* vault,
                                             const char* query,
                                             kess_entry_basic** out_entries,
                                             size_t* result_count) {
  if (vault == nullptr || out_entries == nullptr || result_count == nullptr) {
    return KESS_ERR_INVALID_ARG;
  }
  kess_entry* full = nullptr;
  kess_status status = kess_vault_search(vault, query, &full, result_count);
  if (status != KESS_OK) {
    return status;
  }
  return to_basic_array(full, *result_count, out_entries);
}

}  // extern "C"
