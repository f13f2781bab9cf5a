// kess totp VAULT ENTRY: the entry's current one-time code.
#ifndef KESS_PROGRAMS_KESS_COMMANDS_TOTP_H_
#define KESS_PROGRAMS_KESS_COMMANDS_TOTP_H_

#include <string>

#include "cli/options.h"

namespace kess_cli {

struct TotpOptions {
  VaultOptions vault;
  std::string id;
  bool json = false;
  bool trash = false;  // the entry is in the trash
};

CommandRun add_totp(CommandSetup& command);
// The code on standard output; how long it stays valid on standard error,
// or both as JSON.
void run_totp(const TotpOptions& options);

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_COMMANDS_TOTP_H_
