// The entries as ls, search and trash list them. A listing reads every
// record of the vault but keeps only what it shows: a copy of every full
// record would take as much memory again as the vault itself.
#ifndef KESS_PROGRAMS_KESS_LISTING_H_
#define KESS_PROGRAMS_KESS_LISTING_H_

#include "kessarin.h"

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <functional>
#include <vector>

#include "rich/rich_data.h"
#include "secrets/secret.h"
#include "secrets/wiped.h"
#include "vault/vault_access.h"

namespace kess_cli {

// The records of a vault, one at a time, in slot order. The ids and the
// order come from the basic records, which are let go as soon as their ids
// are copied; each full record is then fetched by its id into one wiped
// buffer, so that at most one full record is copied at a time. Commands
// that look at every record (listings, check, export) read them so.
//
// A vault read from a file may hold an id twice, and a basic record cuts an
// id that fills its field: such ids do not name their own slot. Twice the
// same basic id, or an id that finds nothing, makes the reader take the
// library's copy of every full record instead, whose slot i is record i.
class RecordReader {
 public:
  explicit RecordReader(const kess_vault* vault);

  size_t size() const { return count_; }

  // The record of slot |i|, valid until the next call.
  const kess_entry& operator[](size_t i);

 private:
  using Id = std::array<char, KESS_ID_SIZE>;

  void read_whole();

  const kess_vault* vault_;
  size_t count_ = 0;
  WipedVector<Id> ids_;
  EntryBox buffer_;
  bool whole_read_ = false;
  EntryList whole_;
};

// What a listing shows of one entry: its text fields up to their NULs (or
// field ends), its times, and its tags and trash time from its rich data
// (none when the area is not kess's to read).
struct ListedEntry {
  WipedString id;
  WipedString title;
  WipedString username;
  WipedString url;
  int64_t created = 0;
  int64_t modified = 0;
  WipedVector<WipedString> tags;
  int64_t trashed = 0;   // when it went to the trash; 0: not
  bool matched = false;  // what read_listing's |match| said of it
};

using Listing = WipedVector<ListedEntry>;
using ListedRefs = std::vector<const ListedEntry*>;

// Asked about each full record while read_listing holds it.
using RecordTest = std::function<bool(const kess_entry&)>;

// Every entry of |vault|, in slot order. |match|, when given, marks the
// entries it finds (search looks at fields that a listing does not keep).
// The vault is closed once its records are read.
Listing read_listing(VaultHandle vault, const RecordTest& match = {});

ListedRefs refs_of(const Listing& listing);

// short_id_length over every entry of |listing|.
size_t short_id_length(const Listing& listing);

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_LISTING_H_
