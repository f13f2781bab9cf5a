#include "commands/remove.h"

#include <string.h>

#include <iostream>
#include <memory>
#include <string>
#include <utility>

#include "cli/errors.h"
#include "commands/common.h"
#include "entries/entry_fields.h"
#include "entries/entry_lookup.h"
#include "output/render.h"
#include "rich/rich_entry.h"
#include "secrets/secret_input.h"
#include "vault/listing.h"
#include "vault/record_reader.h"
#include "vault/trash.h"
#include "vault/vault_access.h"

#include <CLI/CLI.hpp>

namespace kess_cli {
namespace {

// What rm's question says of the entry, taken from the vault before its
// records are let go: "TITLE" (ID), escaped for the terminal.
std::string removal_question(const kess_entry& entry) {
  return "\"" + for_terminal(text_of(entry.title)) + "\" (" +
         for_terminal(text_of(entry.id)) + ")";
}

// The question before rm deletes the entry or moves it to the trash:
// anything but "y" or "yes" cancels, and nothing is saved.
void confirm_removal(const std::string& shown, bool purge) {
  bool agreed =
      purge ? confirm_on_terminal("Delete " + shown + "? [y/N] ")
            : confirm_on_terminal("Move " + shown + " to the trash? [y/N] ");
  if (!agreed) {
    throw Failure(
        kExitCancelled,
        std::string(purge ? "nothing deleted" : "nothing moved to the trash") +
            " (--yes skips this question)");
  }
}

}  // namespace

CommandRun add_rm(CommandSetup& command) {
  auto options = std::make_shared<RmOptions>();
  CLI::App* rm = command.app;
  add_vault(command, options->vault);
  add_wait(command, options->vault);
  add_id(command, options->id);
  rm->add_flag("--purge", options->purge,
               "delete the entry for good (with --trash, one in the trash); "
               "asks first on a terminal");
  rm->add_flag("--yes", options->yes,
               "delete without asking (needed without a terminal)");
  add_trash_lookup_flag(command, options->trash);
  add_master_password(command, options->vault);
  return [options] { run_rm(*options); };
}

CommandRun add_restore(CommandSetup& command) {
  auto options = std::make_shared<RestoreOptions>();
  add_vault(command, options->vault);
  add_wait(command, options->vault);
  add_id(command, options->id);
  command.app
      ->add_option("--version", options->version,
                   "the earlier version to bring back, as show --history "
                   "numbers them (1: the newest)")
      ->type_name("N")
      ->check(CLI::PositiveNumber);
  add_master_password(command, options->vault);
  return [options] { run_restore(*options); };
}

CommandRun add_trash(CommandSetup& command) {
  auto options = std::make_shared<TrashOptions>();
  CLI::App* trash = command.app;
  add_vault(command, options->vault);
  add_wait(command, options->vault);
  CLI::Option* empty = trash->add_flag("--empty", options->empty,
                                       "delete the entries in the trash for "
                                       "good");
  trash
      ->add_option("--older-than", options->older_than_days,
                   "only those trashed more than DAYS days ago")
      ->type_name("DAYS")
      ->check(finite_range(0.0, 1e6))
      ->needs(empty);
  trash
      ->add_flag("--yes", options->yes,
                 "empty the trash without asking (needed without a terminal)")
      ->needs(empty);
  add_master_password(command, options->vault);
  return [options] { run_trash(*options); };
}

void run_rm(const RmOptions& options) {
  if (!options.yes && !terminal_available()) {
    throw Failure(kExitUsage,
                  "rm asks before it moves an entry to the trash or deletes "
                  "it, and there is no terminal to ask on; give --yes");
  }
  VaultKey master = master_for(options.vault);
  VaultWriter writer(options.vault.vault, options.vault.wait_seconds);
  std::string id = options.id;
  if (!options.yes) {
    // The question names the entry, so the vault is read for it; its
    // records are let go before it is asked, and it is read again after,
    // where the same file must still be. Whatever would refuse the change
    // refuses it before the question, so a refusal never follows a "yes".
    std::string question;
    {
      VaultHandle vault = writer.open(master);
      EntryBox entry =
          vault->find_to_change(options.id, options.trash, options.vault.vault);
      if (!options.purge) {
        rich_for_trash(*entry);
      }
      id = text_of(entry->id);
      question = removal_question(*entry);
    }
    confirm_removal(question, options.purge);
  }
  VaultHandle vault = writer.open(master);
  EntryBox entry =
      vault->find_to_change(id, options.trash, options.vault.vault);
  if (options.purge) {
    purge_entry(*vault, *entry);
  } else {
    RichBox rich = rich_for_trash(*entry);
    move_to_trash(*vault, *entry, *rich);
  }
  writer.commit(*vault);
}

void run_restore(const RestoreOptions& options) {
  VaultKey master = master_for(options.vault);
  VaultWriter writer(options.vault.vault, options.vault.wait_seconds);
  VaultHandle vault = writer.open(master);
  if (options.version != 0) {
    EntryBox entry =
        vault->find_to_change(options.id, false, options.vault.vault);
    bring_back_version(*entry, options.version, kess_current_timestamp());
    check_status(vault->update_entry(*entry), "bringing back the version");
    writer.commit(*vault);
    return;
  }
  EntryBox entry = vault->find_to_change(options.id, true, options.vault.vault);
  RichBox rich = rich_for_change(*entry, "restore");
  rich->trashed = 0;
  store_rich(*entry, *rich);
  entry->modified = kess_current_timestamp();
  check_status(vault->update_entry(*entry), "restoring the entry");
  writer.commit(*vault);
}

void run_trash(const TrashOptions& options) {
  if (!options.empty) {
    VaultKey master = master_for(options.vault);
    VaultHandle vault = master.open(options.vault.vault);
    Listing all = read_listing(std::move(vault));
    ListedRefs rows;
    for (const ListedEntry& entry : all) {
      if (entry.trashed != 0) {
        rows.push_back(&entry);
      }
    }
    print_table(rows, short_id_length(all));
    return;
  }
  if (!options.yes && !terminal_available()) {
    throw Failure(kExitUsage,
                  "trash --empty asks before it deletes entries for good, and "
                  "there is no terminal to ask on; give --yes");
  }
  VaultKey master = master_for(options.vault);
  VaultWriter writer(options.vault.vault, options.vault.wait_seconds);
  int64_t now = kess_current_timestamp();
  int64_t before =
      options.older_than_days < 0
          ? INT64_MAX
          : now - static_cast<int64_t>(options.older_than_days * 86400);
  if (!options.yes) {
    // As rm: the records are let go before the question, and the vault,
    // which the lock keeps as it was, is read again after it.
    size_t count = 0;
    {
      VaultHandle vault = writer.open(master);
      RecordReader records(*vault);
      for (size_t i = 0; i < records.size(); ++i) {
        int64_t trashed = read_rich(records[i])->trashed;
        count += trashed != 0 && trashed <= before ? 1 : 0;
      }
    }
    if (count > 0 && !confirm_on_terminal("Delete " + std::to_string(count) +
                                          (count == 1 ? " entry" : " entries") +
                                          " in the trash of " +
                                          for_terminal(options.vault.vault) +
                                          " for good? [y/N] ")) {
      throw Failure(kExitCancelled,
                    "nothing deleted (--yes skips this question)");
    }
  }
  VaultHandle vault = writer.open(master);
  std::vector<std::string> emptied;
  {
    RecordReader records(*vault);
    std::vector<size_t> slots;
    for (size_t i = 0; i < records.size(); ++i) {
      const kess_entry& entry = records[i];
      int64_t trashed = read_rich(entry)->trashed;
      if (trashed != 0 && trashed <= before) {
        slots.push_back(i);
        emptied.emplace_back(text_of(entry.id));
      }
    }
    // Each delete by id removes the first record with it, which need not
    // be the one in the trash; ids are shared only where the reader took
    // the copy of every record.
    if (records.whole_read()) {
      EntryRefs refs;
      for (size_t i : slots) {
        refs.push_back(&records.whole()[i]);
      }
      refuse_shared_ids(records.whole(), refs, options.vault.vault);
    }
  }
  for (const std::string& id : emptied) {
    check_status(vault->delete_entry(id.c_str()), "deleting an entry");
  }
  size_t deleted = emptied.size();
  if (deleted > 0) {
    writer.commit(*vault);
  }
  std::cerr << deleted << (deleted == 1 ? " entry" : " entries")
            << " deleted from the trash of "
            << for_terminal(options.vault.vault) << '\n';
}

}  // namespace kess_cli
