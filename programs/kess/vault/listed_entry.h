// What a listing of a vault holds and what it is asked to look for: plain
// values, with no record and no handle in them, so that the one who holds
// the records can answer a listing wherever it is.
#ifndef KESS_PROGRAMS_KESS_LISTED_ENTRY_H_
#define KESS_PROGRAMS_KESS_LISTED_ENTRY_H_

#include <stdint.h>

#include <optional>
#include <string>
#include <string_view>

#include "entries/entry_refs.h"
#include "secrets/wiped.h"

namespace kess_cli {

// What a listing shows of one entry: its text fields up to their NULs (or
// field ends), its times, and its tags and trash time from its rich data
// (none when the area is not kess's to read).
struct ListedEntry {
  ListedEntry() = default;
  // The texts each made at their size at once, for a listing of many rows
  // read from elsewhere.
  ListedEntry(std::string_view id_text, std::string_view title_text,
              std::string_view username_text, std::string_view url_text)
      : id(id_text),
        title(title_text),
        username(username_text),
        url(url_text) {}

  WipedString id;
  WipedString title;
  WipedString username;
  WipedString url;
  int64_t created = 0;
  int64_t modified = 0;
  WipedVector<WipedString> tags;
  int64_t trashed = 0;   // when it went to the trash; 0: not
  bool matched = false;  // whether the query's search found it
};

using Listing = WipedVector<ListedEntry>;

// What search looks for in each full record: |text| in |field| alone when
// one is named (title, username, url or notes), else in title, username
// and url, and in the notes too when |with_notes|.
struct SearchTerms {
  std::string text;
  bool ignore_case = false;  // Unicode case folding on both sides
  std::string field;
  bool with_notes = false;
};

// A listing with no search marks nothing as matched.
struct ListingQuery {
  std::optional<SearchTerms> search;
};

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_LISTED_ENTRY_H_
