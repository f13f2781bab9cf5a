// The trash: rm marks an entry in its own rich data, so the record stays in
// the vault, and listings and lookups pass over it until it is restored or
// purged.
#ifndef KESS_PROGRAMS_KESS_TRASH_H_
#define KESS_PROGRAMS_KESS_TRASH_H_

#include "kessarin.h"

#include <string>

#include "entries/entry_refs.h"
#include "output/render.h"
#include "rich/rich_data.h"
#include "secrets/secret.h"
#include "vault/vault.h"

namespace kess_cli {

// |rows| without the entries in the trash (unless |trash|) and, for a
// non-empty |tag|, only those that carry it.
ListedRefs listed(const ListedRefs& rows, bool trash, const std::string& tag);

// resolve_entry among the live entries of |all|, or with |trash| among those
// in the trash only: an entry on the other side never makes |given|
// ambiguous, nor answers for it. When nothing answers but an entry on the
// other side would, the message says so (--trash, restore).
const kess_entry& find_listed_entry(const EntryList& all,
                                    const std::string& given, bool trash);

// rm without --purge: the rich data of |entry|, to be marked by
// move_to_trash. The mark lives in the entry's own area, so an area that
// kess does not rewrite (another program's, damaged, of a newer layout)
// cannot carry it: refused with kExitForeign, pointing at rm --purge, and
// an entry in the trash already with kExitUsage. Called before any
// question, so that a refusal never follows a "yes".
RichBox rich_for_trash(const kess_entry& entry);
// Marks |entry| as trashed now in |rich| and stores it in the vault.
void move_to_trash(Vault& vault, const kess_entry& entry, RichData& rich);
// rm --purge: deletes |entry| for good.
void purge_entry(Vault& vault, const kess_entry& entry);

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_TRASH_H_
