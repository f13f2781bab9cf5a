// What the shell completion scripts (completion/kess.bash, completion/_kess)
// ask kess for beyond --help: the titles of a vault's entries.
#ifndef KESS_PROGRAMS_KESS_COMMANDS_COMPLETION_H_
#define KESS_PROGRAMS_KESS_COMMANDS_COMPLETION_H_

#include "cli/options.h"

namespace kess_cli {

// The name of the hidden command that lists titles for completion.
constexpr const char* kCompleteTitlesCommand = "complete-titles";

struct CompleteTitlesOptions {
  VaultOptions vault;
  bool trash = false;
};

CommandRun add_complete_titles(CommandSetup& command);
// kess complete-titles VAULT [--password-file FILE] [--trash]: the titles
// of the live entries of the vault (with --trash: of those in the trash),
// one a line, in vault order; titles with a control character are
// left out, since no shell word can hold them. The master password comes
// from --password-file, else from the file KESS_PASSWORD_FILE names, never
// from a terminal: a completion must not ask. With neither, nothing is
// printed (exit 1).
void run_complete_titles(const CompleteTitlesOptions& options);

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_COMMANDS_COMPLETION_H_
