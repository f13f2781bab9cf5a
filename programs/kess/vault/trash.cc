/*
 * Filters listings and lookups by whether an entry is in the trash, and marks or deletes single
 * entries. Moving to the trash takes two calls: rich_for_trash reads the rich data and refuses
 * what cannot be marked, then move_to_trash sets the mark in that same data and stores it. Purging
 * needs neither and goes straight to the vault.
 */
#include "vault/trash.h"

#include <algorithm>

#include "cli/errors.h"
#include "entries/entry_fields.h"
#include "entries/entry_lookup.h"
#include "rich/rich_entry.h"
#include "secrets/secret_input.h"
#include "vault/listing.h"
#include "vault/vault_access.h"

namespace kess_cli {

// With trash set, live rows stay in too, unlike find_listed_entry, where the flag picks one side.
// The result holds the same pointers as rows, so the entries must outlive it.
ListedRefs listed(const ListedRefs& rows, bool trash, const std::string& tag) {
  ListedRefs kept;
  for (const ListedEntry* entry : rows) {
    if (entry->trashed != 0 && !trash) {
      continue;
    }
    if (!tag.empty() && std::none_of(entry->tags.begin(), entry->tags.end(),
                                     [&](const WipedString& t) {
                                       return std::string_view(t) == tag;
                                     })) {
      continue;
    }
    kept.push_back(entry);
  }
  return kept;
}

const kess_entry& find_listed_entry(const EntryList& all,
                                    const std::string& given, bool trash) {
  EntryRefs side;
  EntryRefs other_side;
  for (const kess_entry& entry : all) {
    (in_trash(entry) == trash ? side : other_side).push_back(&entry);
  }
  try {
    return resolve_entry(side, given);
  } catch (const Failure& failure) {
    if (failure.exit_code() != kExitNotFound) {
      throw;
    }
    const kess_entry* elsewhere = nullptr;
    try {
      elsewhere = &resolve_entry(other_side, given);
    } catch (const Failure&) {
      // Names the first failure because a bare throw here would pass on the inner one, which
      // concerns the side the caller did not ask for.
      throw failure;
    }
    if (trash) {
      throw Failure(kExitNotFound,
                    "entry " + entry_name(*elsewhere) + " is not in the trash");
    }
    throw Failure(kExitNotFound,
                  "entry " + entry_name(*elsewhere) +
                      " is in the trash; kess restore brings it back, and "
                      "--trash finds it where it is");
  }
}

RichBox rich_for_trash(const kess_entry& entry) {
  AreaRead read;
  RichBox rich = read_rich(entry, &read);
  // An empty area passes as well as kess's own, so an entry without rich data can still take the
  // mark.
  if (read.state != AreaState::kEmpty && read.state != AreaState::kOurs) {
    std::string why = read.state == AreaState::kForeign
                          ? "its extension area holds another program's "
                            "data, which kess does not change"
                          : read.problem;
    throw Failure(kExitForeign,
                  "entry " + entry_name(entry) + ": " + why +
                      ", so it cannot carry the trash mark; nothing moved to "
                      "the trash (rm --purge deletes it for good)");
  }
  if (rich->trashed != 0) {
    throw Failure(kExitUsage, "entry " + entry_name(entry) +
                                  " is in the trash already; rm --purge "
                                  "deletes it for good");
  }
  return rich;
}

void move_to_trash(Vault& vault, const kess_entry& entry, RichData& rich) {
  EntryBox marked = new_entry();
  memcpy(marked.get(), &entry, sizeof(kess_entry));
  rich.trashed = kess_current_timestamp();
  store_rich(*marked, rich);
  // Reuses the mark's timestamp, since a second clock reading could differ from it.
  marked->modified = rich.trashed;
  check_status(vault.update_entry(*marked), "moving the entry to the trash");
}

void purge_entry(Vault& vault, const kess_entry& entry) {
  // delete_entry takes a C string, and a string view alone does not promise the closing NUL.
  std::string id(text_of(entry.id));
  check_status(vault.delete_entry(id.c_str()), "deleting the entry");
}

}  // namespace kess_cli
