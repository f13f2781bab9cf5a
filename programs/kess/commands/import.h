// kess import VAULT FILE: every row of a CSV file (kess's own, or another
// manager's export) or every entry of kess's JSON export, added as new
// entries, all or none.
#ifndef KESS_PROGRAMS_KESS_COMMANDS_IMPORT_H_
#define KESS_PROGRAMS_KESS_COMMANDS_IMPORT_H_

#include <string>

#include "cli/options.h"

namespace kess_cli {

struct ImportOptions {
  VaultOptions vault;
  std::string file;
  bool dry_run = false;  // check and summarise, save nothing
  // A row whose title a live entry has: refused (neither set), left out,
  // or written over that entry.
  bool skip_existing = false;
  bool update_existing = false;
};

CommandRun add_import(CommandSetup& command);
void run_import(const ImportOptions& options);

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_COMMANDS_IMPORT_H_
