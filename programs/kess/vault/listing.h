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
#include "vault/record_reader.h"
#include "vault/vault_access.h"

namespace kess_cli {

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
