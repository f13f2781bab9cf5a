// The start of kess, as a person or a script pays for it on every command:
// kess --version, kess --help, and a command refused before it reaches a
// vault (show on a vault that is not there, with --password-file), each a
// child process (kess_child.h) paired in every iteration with git --version
// and openssl version, the start-up of two programs of the same machine.
// The target: kess --version within 2 x git --version.
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "families.h"
#include "fixtures.h"
#include "kess_child.h"

namespace kess_bench {
namespace {

struct Command {
  const char* family;
  const char* what;
  std::vector<std::string> args;  // after the program; "PW": the password file
  int exit_code;
  double git_target;  // 0: none
};

const Command kCommands[] = {
    {"version", "kess --version", {"--version"}, 0, 2},
    {"help", "kess --help", {"--help"}, 0, 0},
    {"refused",
     "kess show on a vault that is not there",
     {"show", "/nonexistent/vault.kess", "entry", "--password-file", "PW"},
     3,
     0},
};

// |name| as found in PATH; empty when it is not there.
std::string in_path(const std::string& name) {
  const char* path = getenv("PATH");
  std::string folders = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= folders.size()) {
    size_t end = folders.find(':', start);
    if (end == std::string::npos) {
      end = folders.size();
    }
    std::string candidate = folders.substr(start, end - start) + "/" + name;
    if (end > start && access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  return "";
}

const std::string& password_file() {
  static std::string path = [] {
    std::string made = folder().file("kess-startup-password");
    return write_text(made, "a master password\n") ? made : std::string();
  }();
  return path;
}

// One run of |argv| that must exit with |code|, timed.
Run child_run(std::vector<std::string> argv, int code) {
  return [argv = std::move(argv), code](Side&) {
    Outcome outcome = run_child(argv);
    return exited_with(outcome, code) ? outcome.seconds : -1.0;
  };
}

void pair_startup(benchmark::State& state, const Command& command) {
  std::string git = in_path("git");
  std::string openssl = in_path("openssl");
  if (git.empty() || openssl.empty() || password_file().empty()) {
    state.SkipWithError("no git or openssl in PATH, or no password file");
    return;
  }
  std::vector<std::string> argv = {KESS_BINARY_PATH};
  for (const std::string& arg : command.args) {
    argv.push_back(arg == "PW" ? password_file() : arg);
  }
  Step git_step{"git_version", "git --version",
                child_run({git, "--version"}, 0)};
  Step openssl_step{"openssl_version", "openssl version",
                    child_run({openssl, "version"}, 0)};
  paired(state, command.what, child_run(argv, command.exit_code),
         {{"git", {git_step}, command.git_target, "git --version"},
          {"openssl", {openssl_step}, 0, "openssl version"}});
}

}  // namespace

void register_kess_startup(const Registry& registry) {
  start_launcher();  // while this process is small (kess_child.h)
  for (const Command& command : kCommands) {
    registry.add(
        "pair/kess_startup_" + std::string(command.family), kNoSize,
        Clock::kManual,
        [&command](benchmark::State& s) { pair_startup(s, command); }, "");
  }
}

}  // namespace kess_bench
