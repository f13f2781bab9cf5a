// The trash: rm marks an entry in its own rich data, so the record stays in
// the vault, and listings and lookups pass over it until it is restored or
// purged.
#ifndef KESS_PROGRAMS_KESS_TRASH_H_
#define KESS_PROGRAMS_KESS_TRASH_H_

#include "kessarin.h"

#include <string>

#include "render.h"
#include "secret.h"

namespace kess_cli {

// |rows| without the entries in the trash (unless |trash|) and, for a
// non-empty |tag|, only those that carry it.
ListedRefs listed(const ListedRefs& rows, bool trash, const std::string& tag);

// find_entry among the live entries of |all|, or with |trash| among those
// in the trash only: an entry on the other side never makes |given|
// ambiguous, nor answers for it. When nothing answers but an entry on the
// other side would, the message says so (--trash, restore).
const kess_entry& find_listed_entry(const EntryList& all,
                                    const std::string& given, bool trash);

// Whether rm can only delete |entry|: its area is another program's, so
// the trash mark cannot go in.
bool cannot_be_trashed(const kess_entry& entry);
// The question before such an entry, |name| for messages, is deleted for
// good; "no" cancels (kExitCancelled), no terminal is refused (kExitUsage).
void confirm_forced_deletion(const std::string& name);

// rm: marks |entry| as trashed, or with |purge| deletes it. An entry whose
// area is another program's cannot be marked, so it is deleted once the
// terminal confirms (or |yes| says so).
void remove_entry(kess_vault* vault, const kess_entry& entry, bool purge,
                  bool yes);

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_TRASH_H_
