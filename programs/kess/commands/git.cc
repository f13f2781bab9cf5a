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

namespace {

// A word that names a file of a vault rather than one of git's: git's
// commands and options hold no slash and never end in ".kess".
bool names_a_vault(const std::string& word) {
  return word.find('/') != std::string::npos ||
         (word.size() > 5 && word.ends_with(".kess"));
}

}  // namespace

CommandRun add_git(CommandSetup& command) {
  auto options = std::make_shared<GitOptions>();
  CLI::App* git = command.app;
  git->add_option("--vault", options->vault,
                  "the vault whose folder git runs in (it need not exist yet)");
  // Everything from the first word on is git's, its options included, but
  // for a first word that names a vault (a path, or a name ending in
  // .kess); without one the vault is the one kess would choose.
  git->prefix_command();
  return [options, git] {
    options->args = git->remaining();
    if (options->vault.empty() && !options->args.empty() &&
        names_a_vault(options->args.front())) {
      options->vault = options->args.front();
      options->args.erase(options->args.begin());
    }
    if (options->vault.empty()) {
      VaultOptions chosen;
      choose_vault(chosen);
      options->vault = chosen.vault;
    }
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
