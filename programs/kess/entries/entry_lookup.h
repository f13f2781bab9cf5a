// Finding the entry that a command line names: by its id, a prefix of the
// id, or its title. The order, tried step by step:
//   1. the exact id;
//   2. a unique prefix of an id;
//   3. the exact title, byte for byte;
//   4. the title in any case (Unicode case folding, as text_fold.h says).
// The first step that any entry answers decides: several entries there are
// refused as ambiguous (kExitAmbiguous), with each candidate's id and title
// listed, and later steps are not tried. No entry at any step is
// kExitNotFound.
//
// The candidates are the caller's: the commands pass the live entries, or
// only those in the trash (trash.h), so that an entry on one side never
// makes a name ambiguous on the other.
#ifndef KESS_PROGRAMS_KESS_ENTRY_LOOKUP_H_
#define KESS_PROGRAMS_KESS_ENTRY_LOOKUP_H_

#include "kessarin.h"

#include <stddef.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "entries/entry_refs.h"
#include "secrets/secret.h"

namespace kess_cli {

const kess_entry& resolve_entry(const EntryRefs& candidates,
                                const std::string& given);

// What the lookup reads of an entry: its id and its title.
struct NamedEntry {
  std::string_view id;
  std::string_view title;
};
// Whether entry |i| of the list is a candidate. Asked only of the entries
// that a step finds, so that a caller may fetch what it needs to answer.
using CandidateTest = std::function<bool(size_t)>;

// The rules of resolve_entry over |entries|, of which only those that
// |candidate| accepts count; the index of the entry found.
size_t resolve_named(const std::vector<NamedEntry>& entries,
                     const std::string& given, const CandidateTest& candidate);

// The library changes and deletes the first record with an id, so a change
// to an entry whose id another record of |all| shares could land on that
// other one. Refuses (kExitDuplicate) when any of |changed| shares its id,
// naming every title under that id and kess doctor, which gives each of
// them an id of its own; |why| says what the shared id stops.
void refuse_shared_ids(
    const EntryList& all, const EntryRefs& changed, const std::string& vault,
    const std::string& why = "a change by id reaches only the first of them");

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_ENTRY_LOOKUP_H_
