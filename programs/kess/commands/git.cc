#include "commands/git.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <memory>

#include "cli/errors.h"
#include "commands/run.h"
#include "output/render.h"
#include "vault/git_history.h"

#include <CLI/CLI.hpp>

namespace kess_cli {

CommandRun add_git(CommandSetup& command) {
  auto options = std::make_shared<GitOptions>();
  CLI::App* git = command.app;
  git->add_option("VAULT", options->vault,
                  "the vault whose folder git runs in (it need not exist yet)")
      ->required();
  // Everything after VAULT is git's, its options included.
  git->prefix_command();
  return [options, git] {
    options->args = git->remaining();
    run_git(*options);
  };
}

void run_git(const GitOptions& options) {
  std::vector<std::string> line = {"git", "-C", vault_folder(options.vault)};
  line.insert(line.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (std::string& arg : line) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  // An ignored signal stays ignored across exec.
  signal(SIGXFSZ, SIG_DFL);
  flush_stdout();
  execvp(argv[0], argv.data());
  int error = errno;
  throw Failure(
      error == ENOENT ? kExitCommandNotFound : kExitCommandNotRunnable,
      std::string("cannot run git: ") + strerror(error));
}

}  // namespace kess_cli
