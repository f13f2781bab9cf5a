// kess git [VAULT] ARGS...: git in the vault's folder, so that the vault's
// repository is at hand wherever the vault is (kess git v.kess pull, or
// kess git pull for the vault kess chooses when none is named).
#ifndef KESS_PROGRAMS_KESS_COMMANDS_GIT_H_
#define KESS_PROGRAMS_KESS_COMMANDS_GIT_H_

#include <string>
#include <vector>

#include "cli/options.h"

namespace kess_cli {

struct GitOptions {
  std::string vault;
  std::vector<std::string> args;  // git's, as given
};

CommandRun add_git(CommandSetup& command);
// Does not return when git starts: git -C FOLDER ARGS... replaces kess, so
// that kess exits as git does.
void run_git(const GitOptions& options);

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_COMMANDS_GIT_H_
