// kess credential VAULT get|store|erase: git's credential helper, which
// answers from the vault and keeps what git hands it there.
#ifndef KESS_PROGRAMS_KESS_COMMANDS_CREDENTIAL_H_
#define KESS_PROGRAMS_KESS_COMMANDS_CREDENTIAL_H_

#include <string>

#include "cli/options.h"

namespace kess_cli {

struct CredentialOptions {
  VaultOptions vault;
  std::string action;  // get, store or erase
};

CommandRun add_credential(CommandSetup& command);
// Reads git's request from standard input. get answers on standard output;
// store and erase change the vault. Where the vault cannot be opened
// without a prompt and there is no terminal, each does nothing and exits
// 0, store and erase saying so on standard error.
void run_credential(const CredentialOptions& options);

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_COMMANDS_CREDENTIAL_H_
