// kess export VAULT FILE: every entry, in plain text, as CSV (kess's own
// form or another manager's) or as kess's JSON.
#ifndef KESS_PROGRAMS_KESS_COMMANDS_EXPORT_H_
#define KESS_PROGRAMS_KESS_COMMANDS_EXPORT_H_

#include <string>

#include "cli/options.h"

namespace kess_cli {

struct ExportOptions {
  VaultOptions vault;
  std::string file;
  bool force = false;              // replace an existing file
  bool yes = false;                // no question on a terminal
  bool unsafe_named_temp = false;  // a named temporary if need be
  bool json = false;
  std::string format = "kess";  // the CSV form
  bool raw_cells = false;       // no formula marks in the kess form
};

CommandRun add_export(CommandSetup& command);
void run_export(const ExportOptions& options);

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_COMMANDS_EXPORT_H_
