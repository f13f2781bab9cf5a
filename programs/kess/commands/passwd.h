// kess passwd VAULT: the same entries under a new master password, key and
// salt.
#ifndef KESS_PROGRAMS_KESS_COMMANDS_PASSWD_H_
#define KESS_PROGRAMS_KESS_COMMANDS_PASSWD_H_

#include "cli/options.h"
#include "secrets/secret_input.h"

namespace kess_cli {

struct PasswdOptions {
  VaultOptions vault;
  SecretSource new_master = named_source("new master password", "new-password");
  bool allow_weak = false;  // a new password that zxcvbn scores below 3
};

CommandRun add_passwd(CommandSetup& command);
void run_passwd(const PasswdOptions& options);

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_COMMANDS_PASSWD_H_
