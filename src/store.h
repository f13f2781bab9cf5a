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

#include "entry.h"
#include "id_index.h"
#include "secure.h"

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

// The same selection as search_entries, each entry converted by |convert|
// straight into the result's zeroed record, with no full copy in between.
// When the result cannot be allocated, KESS_ERR_NOMEM and |out| holds no
// records but the count of the entries selected.
[[nodiscard]] kess_status search_entries(const kess_vault& vault,
                                         const char* query,
                                         void (*convert)(const kess_entry&,
                                                         kess_entry_basic&),
                                         RecordArray<kess_entry_basic>* out);

}  // namespace kess

#endif  // KESSARIN_SRC_STORE_H_
