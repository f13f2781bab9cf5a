// The entry store: add, update, delete, find, list and search on a handle.
//
// Slot order is the order that listing, searching and the vault file show:
// an add appends, an update keeps the slot, a delete moves the last entry
// into the freed slot. Records move only as whole 43,608-byte copies, so the
// extension areas travel with them. Every function leaves the handle as it
// was when it fails.
#ifndef KESSARIN_SRC_STORE_H_
#define KESSARIN_SRC_STORE_H_

#include "kessarin.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <type_traits>
#include <utility>

#include "entry.h"
#include "entry_array.h"
#include "id_index.h"
#include "secure.h"
#include "vault.h"

namespace kess {

// An array of records from the C allocator, as list and search hand it out:
// null and a count of 0 when empty.
template <class Record>
struct RecordArray {
  MallocPtr<Record> records;
  size_t count = 0;
};

// The first slot in use, in slot order, whose id equals |id|; kNoSlot when
// there is none. Constant time on average, through the handle's id index.
size_t find_slot(const kess_vault& vault, FieldText id);

// The stored entry whose id equals |id|, or null.
const kess_entry* find_entry(const kess_vault& vault, FieldText id);

// KESS_ERR_DUPLICATE when an entry has |entry|'s id; KESS_ERR_NOMEM when
// the array or the id index cannot grow.
[[nodiscard]] kess_status add_entry(kess_vault& vault, const kess_entry& entry);

// KESS_ERR_NOT_FOUND when no entry has |entry|'s id.
[[nodiscard]] kess_status update_entry(kess_vault& vault,
                                       const kess_entry& entry);

// KESS_ERR_NOT_FOUND when no entry has |id|. The freed slot is wiped.
[[nodiscard]] kess_status delete_entry(kess_vault& vault, FieldText id);

// Copies of every entry in use, in slot order. On failure |out| is left
// empty.
[[nodiscard]] kess_status list_entries(const kess_vault& vault,
                                       RecordArray<kess_entry>* out);

// Copies of the entries whose title, username or url contains |query|, in
// slot order; every entry for a null or empty |query|.
[[nodiscard]] kess_status search_entries(const kess_vault& vault,
                                         const char* query,
                                         RecordArray<kess_entry>* out);

// Writes a selected entry whole into the result: what the full-record list
// and search give.
struct WholeRecord {};

// A search remembers this many matching slots from its counting pass, so
// that a search with few matches reads the vault once.
constexpr size_t kRememberedMatches = 64;

// True when |query| (|query_size| bytes, not empty) occurs in the title,
// username or url of |entry|.
inline bool entry_matches(const kess_entry& entry, const char* query,
                          size_t query_size) {
  return text_contains(field_text(entry.title), query, query_size) ||
         text_contains(field_text(entry.username), query, query_size) ||
         text_contains(field_text(entry.url), query, query_size);
}

// Copies of the entries that match |query| (every entry for a null or empty
// one), in slot order, each written by |convert| (convert(entry, record))
// into the zeroed record of the result (allocate_result_block), or whole for
// WholeRecord, straight from the slots: the selection that list and search
// make, in both records. When the result cannot be allocated, KESS_ERR_NOMEM
// and |out| holds no records but the count of the entries selected.
template <class Record, class Convert>
[[nodiscard]] kess_status collect_entries(const kess_vault& vault,
                                          const char* query, Convert convert,
                                          RecordArray<Record>* out) {
  constexpr bool kWhole = std::is_same_v<Convert, WholeRecord>;
  const bool every = query == nullptr || query[0] == '\0';
  const size_t query_size = every ? 0 : strlen(query);
  // Two passes, so that the result holds exactly as many records as match.
  // The first remembers where its first matches are; the second copies
  // those and reads on only past the last one remembered.
  size_t remembered[kRememberedMatches];
  size_t found = vault.entry_count;
  if (!every) {
    found = 0;
    for (size_t i = 0; i < vault.entry_count; ++i) {
      if (entry_matches(vault.entries[i], query, query_size)) {
        if (found < kRememberedMatches) {
          remembered[found] = i;
        }
        ++found;
      }
    }
  }
  *out = RecordArray<Record>{};
  if (found == 0) {
    return KESS_OK;
  }
  // found <= entry_count, a count of allocated records: no overflow.
  // Whole records overwrite every byte; converted ones are written into
  // zeroed records.
  MallocPtr<Record> result(static_cast<Record*>(
      allocate_result_block(found * sizeof(Record), !kWhole)));
  if (result == nullptr) {
    out->count = found;
    return KESS_ERR_NOMEM;
  }
  Record* const to = result.get();
  if constexpr (kWhole) {
    static_assert(std::is_same_v<Record, kess_entry>);
  }
  if (every && kWhole) {
    // The records in use, in one block.
    memcpy(to, vault.entries, found * sizeof(kess_entry));
  } else {
    auto put = [&](size_t at, const kess_entry& from) {
      if constexpr (kWhole) {
        memcpy(&to[at], &from, sizeof(kess_entry));
      } else {
        convert(from, to[at]);
      }
    };
    size_t next = 0;
    size_t scan_from = 0;
    if (!every) {
      for (; next < found && next < kRememberedMatches; ++next) {
        put(next, vault.entries[remembered[next]]);
      }
      scan_from = remembered[next - 1] + 1;
    }
    for (size_t i = scan_from; i < vault.entry_count && next < found; ++i) {
      if (every || entry_matches(vault.entries[i], query, query_size)) {
        put(next++, vault.entries[i]);
      }
    }
  }
  out->records = std::move(result);
  out->count = found;
  return KESS_OK;
}

}  // namespace kess

#endif  // KESSARIN_SRC_STORE_H_
