#include "commands/doctor.h"

#include <string.h>

#include <iostream>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "cli/errors.h"
#include "commands/common.h"
#include "entries/entry_fields.h"
#include "output/render.h"
#include "vault/vault_access.h"

#include <CLI/CLI.hpp>

namespace kess_cli {

CommandRun add_doctor(CommandSetup& command) {
  auto options = std::make_shared<VaultOptions>();
  add_vault(command, *options);
  add_wait(command, *options);
  add_master_password(command, *options);
  return [options] { run_doctor(*options); };
}

void run_doctor(const VaultOptions& options) {
  VaultKey master = master_for(options);
  VaultWriter writer(options.vault, options.wait_seconds);
  VaultHandle vault = writer.open(master);
  EntryList all = list_entries(*vault);
  std::unordered_set<std::string> ids;
  std::vector<size_t> renewed;  // slots whose id an earlier slot holds
  for (size_t i = 0; i < all.size(); ++i) {
    if (!ids.emplace(text_of(all[i].id)).second) {
      renewed.push_back(i);
    }
  }
  if (renewed.empty()) {
    std::cerr << "every entry of " << for_terminal(options.vault)
              << " has an id of its own; nothing changed\n";
    return;
  }
  // No id reaches a later record of a shared id, so the vault is emptied
  // and filled again in its order: each delete by an id removes one record
  // that holds it, and the adds append.
  for (const kess_entry& entry : all) {
    std::string id(text_of(entry.id));
    check_status(vault->delete_entry(id.c_str()),
                 "emptying the vault for its new ids");
  }
  if (vault->entry_count() != 0) {
    throw Failure(kExitInternal,
                  "the vault kept records after each id was deleted; nothing "
                  "saved");
  }
  EntryBox copy = new_entry();
  auto next = renewed.begin();
  for (size_t i = 0; i < all.size(); ++i) {
    if (next == renewed.end() || *next != i) {
      add_or_fail(*vault, all[i]);
      continue;
    }
    ++next;
    // Every other byte stays, modified included: what the record holds is
    // what it was.
    memcpy(copy.get(), &all[i], sizeof(kess_entry));
    do {
      new_id(*copy);
    } while (!ids.emplace(text_of(copy->id)).second);
    add_or_fail(*vault, *copy);
    std::cout << '"' << for_terminal(text_of(all[i].title)) << "\": id "
              << for_terminal(text_of(all[i].id)) << " is now "
              << text_of(copy->id) << '\n';
  }
  // As for add: the new ids are out before the save.
  flush_stdout("; nothing saved");
  writer.commit(*vault);
}

}  // namespace kess_cli
