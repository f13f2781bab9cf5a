// kess add and kess edit: an entry made or changed from the text options,
// a given or generated password, and rich data (tags, TOTP, custom fields).
#ifndef KESS_PROGRAMS_KESS_COMMANDS_ADD_EDIT_H_
#define KESS_PROGRAMS_KESS_COMMANDS_ADD_EDIT_H_

#include <string>

#include "cli/options.h"
#include "entries/generator.h"
#include "rich/rich_entry.h"
#include "secrets/secret_input.h"

namespace kess_cli {

// What add and edit may set in an entry.
struct EntryChange {
  TextFields text;
  bool generate = false;  // --generate
  GeneratorOptions generator;
  SecretSource entry_password =
      named_source("entry password", "entry-password");
  RichOptions rich;              // tags, TOTP, custom fields
  bool allow_duplicate = false;  // a title that a live entry has
};

struct AddOptions {
  VaultOptions vault;
  EntryChange change;
};

struct EditOptions {
  VaultOptions vault;
  std::string id;
  bool ask_password = false;  // a new entry password from the terminal
  bool trash = false;         // the entry is in the trash
  EntryChange change;
};

CommandRun add_add(CommandSetup& command);
CommandRun add_edit(CommandSetup& command);
void run_add(const AddOptions& options);
void run_edit(const EditOptions& options);

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_COMMANDS_ADD_EDIT_H_
