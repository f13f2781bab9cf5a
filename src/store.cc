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
namespace {

// A search remembers this many matching slots from its counting pass, so
// that a search with few matches reads the vault once.
constexpr size_t kRememberedMatches = 64;

bool matches(const kess_entry& entry, const char* query, size_t query_size) {
  return text_contains(field_text(entry.title), query, query_size) ||
         text_contains(field_text(entry.username), query, query_size) ||
         text_contains(field_text(entry.url), query, query_size);
}

}  // namespace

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
        !grow_entry_array(&vault.entries, vault.entry_count,
                          vault.entry_capacity, capacity)) {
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

namespace {

// Copies of the entries that match |query| (every entry for a null or empty
// one), in slot order, each written by |convert| into the zeroed record of
// the result; a null |convert| copies whole records. Out of memory, only
// |out|'s count is set: the number of records that would have been given.
template <class Record>
kess_status collect(const kess_vault& vault, const char* query,
                    void (*convert)(const kess_entry&, Record&),
                    RecordArray<Record>* out) {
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
      if (matches(vault.entries[i], query, query_size)) {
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
  MallocPtr<Record> result(static_cast<Record*>(calloc(found, sizeof(Record))));
  if (result == nullptr) {
    out->count = found;
    return KESS_ERR_NOMEM;
  }
  Record* const to = result.get();
  // found <= entry_count, a count of allocated records: no overflow.
  advise_huge_pages(to, found * sizeof(Record));
  if (every && convert == nullptr) {
    // The records in use, in one block.
    memcpy(to, vault.entries, found * sizeof(kess_entry));
  } else {
    auto put = [&](size_t at, const kess_entry& from) {
      if (convert == nullptr) {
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
      if (every || matches(vault.entries[i], query, query_size)) {
        put(next++, vault.entries[i]);
      }
    }
  }
  out->records = std::move(result);
  out->count = found;
  return KESS_OK;
}

}  // namespace

kess_status list_entries(const kess_vault& vault,
                         RecordArray<kess_entry>* out) {
  return collect<kess_entry>(vault, nullptr, nullptr, out);
}

kess_status search_entries(const kess_vault& vault, const char* query,
                           RecordArray<kess_entry>* out) {
  return collect<kess_entry>(vault, query, nullptr, out);
}

kess_status search_entries(const kess_vault& vault, const char* query,
                           void (*convert)(const kess_entry&,
                                           kess_entry_basic&),
                           RecordArray<kess_entry_basic>* out) {
  return collect(vault, query, convert, out);
}

}  // namespace kess
