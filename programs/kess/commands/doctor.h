// kess doctor VAULT: gives each entry whose id an earlier entry holds a
// fresh id of its own, so that a change by id can reach every entry.
#ifndef KESS_PROGRAMS_KESS_COMMANDS_DOCTOR_H_
#define KESS_PROGRAMS_KESS_COMMANDS_DOCTOR_H_

#include "cli/options.h"

namespace kess_cli {

CommandRun add_doctor(CommandSetup& command);
void run_doctor(const VaultOptions& options);

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_COMMANDS_DOCTOR_H_
