// kess show VAULT ENTRY: one entry, its password masked unless --reveal.
#ifndef KESS_PROGRAMS_KESS_COMMANDS_SHOW_H_
#define KESS_PROGRAMS_KESS_COMMANDS_SHOW_H_

#include <string>

#include "cli/options.h"

namespace kess_cli {

struct ShowOptions {
  VaultOptions vault;
  std::string id;
  bool reveal = false;
  std::string field;     // only this field's raw text
  bool history = false;  // the earlier passwords too
  bool trash = false;    // the entry is in the trash
  bool json = false;
};

CommandRun add_show(CommandSetup& command);
void run_show(const ShowOptions& options);

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_COMMANDS_SHOW_H_
