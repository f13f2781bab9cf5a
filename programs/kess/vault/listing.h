// The entries as ls, search and trash list them. A listing reads every
// record of the vault but keeps only what it shows: a copy of every full
// record would take as much memory again as the vault itself.
#ifndef KESS_PROGRAMS_KESS_LISTING_H_
#define KESS_PROGRAMS_KESS_LISTING_H_

#include <stddef.h>

#include <functional>

#include "vault/listed_entry.h"
#include "vault/vault.h"
#include "vault/vault_access.h"

namespace kess_cli {

// Every entry of |vault|, in slot order, with the entries that |query|'s
// search finds marked (search looks at fields that a listing does not
// keep): Vault::listing, which |vault| is let go with.
Listing read_listing(VaultHandle vault, const ListingQuery& query = {});

// Vault::listing over the record calls of |records|, for the vault that
// holds them. |records_read|, when given, runs once every record is read,
// on a thread of its own while the listing is finished, and is over before
// this returns.
Listing build_listing(const Vault& records, const ListingQuery& query,
                      const std::function<void()>& records_read = {});

// Vault::titles over the record calls of |records|: each record's title and
// trash mark alone, with no row built and its rich data decoded only when
// it may hold a trash mark.
WipedVector<WipedString> read_titles(const Vault& records, bool trash);

// The row of one entry, as a listing of its vault has it: for a listing
// kept up to date as entries change (the agent's).
ListedEntry listed_entry_of(const kess_entry& entry);

ListedRefs refs_of(const Listing& listing);

// short_id_length over every entry of |listing|.
size_t short_id_length(const Listing& listing);

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_LISTING_H_
