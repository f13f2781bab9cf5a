// The entries as ls, search and trash list them. A listing reads every
// record of the vault but keeps only what it shows: a copy of every full
// record would take as much memory again as the vault itself.
#ifndef KESS_PROGRAMS_KESS_LISTING_H_
#define KESS_PROGRAMS_KESS_LISTING_H_

#include "kessarin.h"

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <vector>

#include "rich/rich_data.h"
#include "secrets/secret.h"
#include "secrets/wiped.h"
#include "vault/listed_entry.h"
#include "vault/record_reader.h"
#include "vault/vault_access.h"

namespace kess_cli {

// Every entry of |vault|, in slot order, with the entries that |query|'s
// search finds marked (search looks at fields that a listing does not
// keep). The vault is closed once its records are read.
Listing read_listing(VaultHandle vault, const ListingQuery& query = {});
// read_listing of a vault that stays open: the agent's, which answers
// listing after listing from one handle.
Listing read_listing_kept(const kess_vault* vault,
                          const ListingQuery& query = {});

ListedRefs refs_of(const Listing& listing);

// short_id_length over every entry of |listing|.
size_t short_id_length(const Listing& listing);

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_LISTING_H_
