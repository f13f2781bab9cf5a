// kess rm, trash and restore: an entry moved to the trash or deleted for
// good, the trash listed or emptied, an entry brought back from it.
#ifndef KESS_PROGRAMS_KESS_COMMANDS_REMOVE_H_
#define KESS_PROGRAMS_KESS_COMMANDS_REMOVE_H_

#include <string>

#include "cli/options.h"

namespace kess_cli {

struct RmOptions {
  VaultOptions vault;
  std::string id;
  bool purge = false;  // delete for good
  bool yes = false;    // no question on a terminal
  bool trash = false;  // the entry is in the trash
};

struct RestoreOptions {
  VaultOptions vault;
  std::string id;
  size_t version = 0;  // --version N: an earlier version; 0: from the trash
};

struct TrashOptions {
  VaultOptions vault;
  bool empty = false;           // --empty
  bool yes = false;             // no question on a terminal
  double older_than_days = -1;  // --older-than; negative: every entry
};

CommandRun add_rm(CommandSetup& command);
CommandRun add_restore(CommandSetup& command);
CommandRun add_trash(CommandSetup& command);
void run_rm(const RmOptions& options);
void run_restore(const RestoreOptions& options);
void run_trash(const TrashOptions& options);

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_COMMANDS_REMOVE_H_
