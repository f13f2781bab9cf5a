// kess gen: a generated password or passphrase, with no vault.
#ifndef KESS_PROGRAMS_KESS_COMMANDS_GEN_H_
#define KESS_PROGRAMS_KESS_COMMANDS_GEN_H_

#include "cli/options.h"
#include "entries/generator.h"

namespace kess_cli {

struct GenOptions {
  GeneratorOptions generator;
  bool json = false;
};

CommandRun add_gen(CommandSetup& command);
void run_gen(const GenOptions& options);

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_COMMANDS_GEN_H_
