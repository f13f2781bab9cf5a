// The commands that bring copies of one vault together: merge, and the two
// drivers through which git diffs and merges vault files.
#ifndef KESS_PROGRAMS_KESS_COMMANDS_MERGE_H_
#define KESS_PROGRAMS_KESS_COMMANDS_MERGE_H_

#include <string>

#include "cli/options.h"
#include "secrets/secret_input.h"

namespace kess_cli {

// The setting that names a file holding the master password, which the git
// drivers, run without a terminal, need when no option gives one.
constexpr const char* kPasswordFileVariable = kMasterPasswordFileVariable;

struct MergeOptions {
  VaultOptions vault;      // merge VAULT; merge-driver %A
  std::string other;       // merge OTHER; merge-driver %B
  std::string base;        // --base; merge-driver %O (an empty file: no base)
  std::string shown_path;  // merge-driver %P, for messages
  SecretSource other_password =
      named_source("master password of OTHER", "other-password");
  SecretSource base_password =
      named_source("master password of BASE", "base-password");
  bool dry_run = false;
  bool json = false;
  bool copies = false;  // --copies: conflicts keep the loser as a copy
};

CommandRun add_merge(CommandSetup& command);
CommandRun add_merge_driver(CommandSetup& command);
CommandRun add_textconv(CommandSetup& command);
// kess merge VAULT OTHER [--base BASE] [--dry-run] [--json]
void run_merge(const MergeOptions& options);
// kess merge-driver %O %A %B [%P]: writes the merge into %A.
void run_merge_driver(const MergeOptions& options);
// kess textconv FILE: a listing without passwords, sorted by id.
void run_textconv(const VaultOptions& options);

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_COMMANDS_MERGE_H_
