// Finding the entry that a command line names without a copy of every full
// record: the ids and titles come from the basic records, and a full record
// is fetched only for an entry that a lookup step finds, whose trash mark
// decides whether it counts, and for the entry found.
#ifndef KESS_PROGRAMS_KESS_ENTRY_FINDER_H_
#define KESS_PROGRAMS_KESS_ENTRY_FINDER_H_

#include "kessarin.h"

#include <string>

#include "secrets/secret.h"
#include "vault/vault.h"

namespace kess_cli {

// The entry |given| names, by the rules of find_listed_entry (trash.h): the
// same entry, the same refusals and messages. A copy that the caller may
// change and store with Vault::update_entry.
//
// A vault whose ids do not name one slot each (an id twice, an id that fills
// its field) is looked up in the library's copy of every record, as before:
// a full record fetched by such an id could be another slot's.
EntryBox find_entry(const Vault& vault, const std::string& given, bool trash);

// find_entry for a command that changes the entry it finds in the vault
// file |path|: refused as refuse_shared_ids refuses when another record
// holds its id.
EntryBox find_entry_to_change(const Vault& vault, const std::string& given,
                              bool trash, const std::string& path);

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_ENTRY_FINDER_H_
