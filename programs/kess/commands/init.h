// kess init VAULT: a new, empty vault under a master password asked twice.
#ifndef KESS_PROGRAMS_KESS_COMMANDS_INIT_H_
#define KESS_PROGRAMS_KESS_COMMANDS_INIT_H_

#include "cli/options.h"

namespace kess_cli {

CommandRun add_init(CommandSetup& command);
void run_init(const VaultOptions& options);

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_COMMANDS_INIT_H_
