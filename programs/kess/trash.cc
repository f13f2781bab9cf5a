/*
 * Filters, finds and removes vault entries by the trash mark, a timestamp in an entry's rich data
 * that is zero while the entry is live. remove_entry writes the mark where the extension area is
 * empty or kess's own; elsewhere it deletes the record, once confirm_forced_deletion has agreed or
 * the caller has waived the question. listed and find_listed_entry then choose between live and
 * trashed entries, and a failed lookup tries the other side just to word its message.
 */
#include "trash.h"

#include <algorithm>

#include "entry_fields.h"
#include "entry_lookup.h"
#include "errors.h"
#include "listing.h"
#include "rich_entry.h"
#include "secret_input.h"
#include "vault_access.h"

namespace kess_cli {

ListedRefs listed(const ListedRefs& rows, bool trash, const std::string& tag) {
  ListedRefs kept;
  for (const ListedEntry* entry : rows) {
    if (entry->trashed != 0 && !trash) {
      continue;
    }
    // The whole tag must match, case included: a row tagged "work" is kept for "work" and dropped
    // for "wor". none_of is true for a row without tags, so a non-empty tag drops that row too.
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
    return find_entry(side, given);
  } catch (const Failure& failure) {
    if (failure.exit_code() != kExitNotFound) {
      throw;
    }
    const kess_entry* elsewhere = nullptr;
    try {
      elsewhere = &find_entry(other_side, given);
    } catch (const Failure&) {
      // Sends out the first lookup's failure; a bare throw here would send the inner one, which is
      // about the side the caller did not ask for.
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

// The two states tested here must stay the ones in which remove_entry writes its mark, or the
// answer would differ from what rm does.
bool cannot_be_trashed(const kess_entry& entry) {
  AreaRead read;
  read_rich(entry, &read);
  return read.state != AreaState::kEmpty && read.state != AreaState::kOurs;
}

void confirm_forced_deletion(const std::string& name) {
  std::string question = "kess: entry " + name +
                         " cannot go to the trash: its extension area "
                         "is another program's. Delete it for good? "
                         "[y/N] ";
  bool agreed = false;
  try {
    agreed = confirm_on_terminal(question);
  } catch (const Failure&) {
    throw Failure(kExitUsage,
                  "entry " + name +
                      " cannot go to the trash (its extension area is "
                      "another program's) and there is no terminal to "
                      "confirm its deletion; --yes or --purge deletes it");
  }
  if (!agreed) {
    throw Failure(kExitCancelled, "nothing deleted");
  }
}

void remove_entry(kess_vault* vault, const kess_entry& entry, bool purge,
                  bool yes) {
  std::string id(text_of(entry.id));
  if (!purge) {
    AreaRead read;
    RichBox rich = read_rich(entry, &read);
    if (read.state == AreaState::kEmpty || read.state == AreaState::kOurs) {
      if (rich->trashed != 0) {
        throw Failure(kExitUsage, "entry " + entry_name(entry) +
                                      " is in the trash already; rm --purge "
                                      "deletes it for good");
      }
      // The caller's record is const, so the mark goes into a full copy, and that copy replaces
      // the stored record.
      EntryBox marked = new_entry();
      memcpy(marked.get(), &entry, sizeof(kess_entry));
      rich->trashed = kess_current_timestamp();
      store_rich(*marked, *rich);
      // Takes the mark's own timestamp, not a second clock reading, so both times agree.
      marked->modified = rich->trashed;
      check_status(kess_vault_update_entry(vault, marked.get()),
                   "moving the entry to the trash");
      return;
    }
    // The mark would overwrite another program's data: deleting is the
    // only way to remove the entry, and it is asked for.
    if (!yes) {
      confirm_forced_deletion(entry_name(entry));
    }
  }
  check_status(kess_vault_delete_entry(vault, id.c_str()),
               "deleting the entry");
}

}  // namespace kess_cli
