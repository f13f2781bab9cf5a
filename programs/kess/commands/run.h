// kess run VAULT [--env NAME=ENTRY[:FIELD]]... -- COMMAND...: COMMAND in
// place of kess, with the fields in its environment and nowhere else.
// kess inject VAULT: a template from standard input to standard output,
// each {{ ENTRY:FIELD }} replaced by that field.
#ifndef KESS_PROGRAMS_KESS_COMMANDS_RUN_H_
#define KESS_PROGRAMS_KESS_COMMANDS_RUN_H_

#include <stddef.h>

#include <string>
#include <vector>

#include "cli/options.h"

namespace kess_cli {

// The exit codes of run when COMMAND itself cannot be run, as a shell's.
constexpr int kExitCommandNotFound = 127;
constexpr int kExitCommandNotRunnable = 126;

// The largest template inject reads.
constexpr size_t kMaxTemplate = size_t{16} << 20;

struct RunOptions {
  VaultOptions vault;
  std::vector<std::string> env;      // NAME=ENTRY[:FIELD]
  std::vector<std::string> command;  // the program, then its arguments
};

CommandRun add_run(CommandSetup& command);
// Does not return when COMMAND starts: it replaces kess.
void run_run(const RunOptions& options);

struct InjectOptions {
  VaultOptions vault;
};

CommandRun add_inject(CommandSetup& command);
void run_inject(const InjectOptions& options);

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_COMMANDS_RUN_H_
