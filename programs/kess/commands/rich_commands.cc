// The commands that only rich data has: totp, restore and trash.
#include <iostream>
#include <utility>

#include "cli/errors.h"
#include "commands/commands.h"
#include "entries/entry_fields.h"
#include "entries/entry_lookup.h"
#include "output/render.h"
#include "rich/rich_entry.h"
#include "rich/totp.h"
#include "vault/listing.h"
#include "vault/trash.h"
#include "vault/vault_access.h"

namespace kess_cli {

// Reads through a plain vault handle, with no VaultWriter, because nothing is changed. The code
// alone goes to standard output and the validity note to standard error, so a pipe receives just
// the code.
void run_totp(const Request& request) {
  Secret master = master_for(request);
  VaultHandle vault = open_vault_file(request.vault, master);
  EntryList all = list_entries(vault.get());
  const kess_entry& entry = find_listed_entry(all, request.id, request.trash);
  RichBox rich = rich_with_totp(entry);
  // One reading of the clock serves both calls, so the seconds left belong to the code printed
  // even when a period ends in between.
  int64_t now = kess_current_timestamp();
  std::string code = totp_code(*rich->totp, now);
  unsigned left = totp_seconds_left(*rich->totp, now);
  if (request.json) {
    std::cout << "{\n  \"code\": \"" << code
              << "\",\n  \"valid_seconds\": " << left << "\n}\n";
  } else {
    std::cout << code << '\n';
    std::cerr << "kess: valid for " << left << " more second"
              << (left == 1 ? "" : "s") << '\n';
  }
}

// Works on a copy of the trashed record: its trash time is cleared, the copy replaces the record
// in the open vault, and commit comes last, so a failure in any earlier step throws before it.
void run_restore(const Request& request) {
  Secret master = master_for(request);
  VaultWriter writer(request.vault, request.wait_seconds);
  VaultHandle vault = writer.open(master);
  EntryList all = list_entries(vault.get());
  const kess_entry& found = find_listed_entry(all, request.id, true);
  refuse_shared_ids(all, {&found}, request.vault);
  EntryBox entry = new_entry();
  memcpy(entry.get(), &found, sizeof(kess_entry));
  RichBox rich = rich_for_change(*entry, "restore");
  // Changes to the unpacked rich data reach the record only through store_rich, which must
  // therefore run before the update.
  rich->trashed = 0;
  store_rich(*entry, *rich);
  entry->modified = kess_current_timestamp();
  check_status(kess_vault_update_entry(vault.get(), entry.get()),
               "restoring the entry");
  writer.commit(vault.get());
}

void run_trash(const Request& request) {
  if (!request.empty_trash) {
    Secret master = master_for(request);
    VaultHandle vault = open_vault_file(request.vault, master);
    Listing all = read_listing(std::move(vault));
    ListedRefs rows;
    for (const ListedEntry& entry : all) {
      if (entry.trashed != 0) {
        rows.push_back(&entry);
      }
    }
    // The id length is taken over the whole listing, not just the trashed rows.
    print_table(rows, short_id_length(all));
    return;
  }
  Secret master = master_for(request);
  VaultWriter writer(request.vault, request.wait_seconds);
  VaultHandle vault = writer.open(master);
  EntryList all = list_entries(vault.get());
  int64_t now = kess_current_timestamp();
  // A negative age puts the limit at INT64_MAX, so every trashed entry passes. An age of 1.5 days
  // gives now - 129600 seconds, and entries trashed at or before that moment go.
  int64_t before =
      request.older_than_days < 0
          ? INT64_MAX
          : now - static_cast<int64_t>(request.older_than_days * 86400);
  // These pointers lead into all, which has to outlive the delete loop.
  EntryRefs emptied;
  for (const kess_entry& entry : all) {
    int64_t trashed = read_rich(entry)->trashed;
    if (trashed != 0 && trashed <= before) {
      emptied.push_back(&entry);
    }
  }
  // Each delete by id removes the first record with it, which need not be
  // the one in the trash.
  refuse_shared_ids(all, emptied, request.vault);
  for (const kess_entry* entry : emptied) {
    std::string id(text_of(entry->id));
    check_status(kess_vault_delete_entry(vault.get(), id.c_str()),
                 "deleting an entry");
  }
  size_t deleted = emptied.size();
  // With nothing to delete, no commit is made.
  if (deleted > 0) {
    writer.commit(vault.get());
  }
  std::cerr << "kess: " << deleted << (deleted == 1 ? " entry" : " entries")
            << " deleted from the trash\n";
}

}  // namespace kess_cli
