// kess: a command-line password manager on the kessarin library.
//
//   kess COMMAND [VAULT] [options]
//
// This file sets up the process, parses the command line through the
// command table (cli/command_table.h) and turns a failure into a message
// and an exit code. Each command, with its options, is in commands/.
#include "kessarin.h"

#include <locale.h>
#include <signal.h>
#include <stdio.h>

#include <iostream>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "cli/command_table.h"
#include "cli/errors.h"
#include "output/render.h"
#include "secrets/secret.h"

#include <CLI/CLI.hpp>

namespace {

// What kess --help says after its commands, up to the exit codes, which
// come from their table (cli/exit_codes.h).
constexpr const char* kFooter =
    R"(Passwords never come from the command line or the environment. Each is
read from the terminal with echo off, or for scripts from the first line of
a file (--password-file FILE) or of an open descriptor (--password-fd N),
without its \n or \r\n; a password file that others may read is refused
(--allow-readable-password-file). Ctrl-D at a prompt cancels. One
descriptor may carry several passwords, one per line, in the order the
command asks for them. When standard input is not a terminal, add and
edit --ask-password read the entry password from it (the master password
then comes from the terminal, a file or another descriptor). A user name,
url or notes can stay off the command line too: --notes-file FILE or
--notes-fd N (and --username-, --url-) read the whole text, after the
passwords.

VAULT may be left out: the vault is then KESS_VAULT, else the vault that
kess config keeps, else ~/.local/share/kess/vault.kess (below
XDG_DATA_HOME when set). The first word is VAULT only when a command is
given every word it takes: "kess show mail" is mail of the default vault,
"kess show v.kess mail" mail of v.kess, "kess show v.kess" the entry
titled v.kess; two words of attachment are ENTRY and NAME; VAULT of run
comes before --. --vault PATH names the vault on any command.

Wherever a command takes an ENTRY, it is tried as: the exact id; a prefix
of one id; the exact title; the title in any case. The first of these that
any entry answers decides; several entries there are refused and listed.

)";

// The name of the command being parsed, for the hint after a usage error.
std::string command_name(const CLI::App& app) {
  std::vector<CLI::App*> parsed = app.get_subcommands();
  return parsed.empty() ? "" : parsed.front()->get_name() + " ";
}

int run(int given_argc, char** given_argv) {
  std::vector<std::string> line =
      kess_cli::shared_options_after_command(given_argc, given_argv);
  std::vector<char*> pointers;
  for (std::string& arg : line) {
    pointers.push_back(arg.data());
  }
  pointers.push_back(nullptr);
  int argc = static_cast<int>(line.size());
  char** argv = pointers.data();
  CLI::App app("kess: a password manager on an encrypted kessarin vault",
               "kess");
  app.set_version_flag("--version", std::string("kess ") + KESS_VERSION,
                       "print the version of kess and exit");
  app.require_subcommand(1, 1);
  kess_cli::AddedCommands commands = kess_cli::add_commands(
      app,
      std::span<char* const>(argv + (argc > 0 ? 1 : 0),
                             argc > 0 ? static_cast<size_t>(argc - 1) : 0));
  app.footer(kFooter + kess_cli::exit_codes_paragraph());

  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {  // --help
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::string name = command_name(app);
    if (name.empty() && argc > 1 && argv[1][0] != '-') {
      std::cerr << "kess: unknown command " << kess_cli::for_terminal(argv[1])
                << " (see kess --help)\n";
    } else {
      // A refused value is quoted as given.
      std::cerr << "kess: " << kess_cli::message_for_terminal(e.what())
                << " (see kess " << name << "--help)\n";
    }
    return kess_cli::kExitUsage;
  }

  kess_cli::run_parsed(commands);
  kess_cli::flush_stdout();
  return kess_cli::kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  kess_cli::keep_memory_out_of_dumps();
  // Over the file-size limit (ulimit -f), a write then fails with EFBIG,
  // which kess reports and cleans up after, instead of dying silently.
  signal(SIGXFSZ, SIG_IGN);
  setlocale(LC_CTYPE, "");  // for the width of characters in tables
  int code = kess_cli::kExitOk;
  try {
    code = run(argc, argv);
  } catch (const kess_cli::Failure& failure) {
    std::cout.flush();
    // Each part of a message that came from outside (a file name, entry
    // text) was escaped where the message was made; this keeps any part
    // that was not from reaching the terminal raw.
    std::cerr << "kess: " << kess_cli::message_for_terminal(failure.what())
              << '\n';
    code = failure.exit_code();
  } catch (const std::bad_alloc&) {
    std::cerr << "kess: out of memory\n";
    code = kess_cli::kExitNoMemory;
  } catch (const std::exception& error) {
    std::cerr << "kess: internal error: "
              << kess_cli::message_for_terminal(error.what()) << '\n';
    code = kess_cli::kExitInternal;
  }
  kess_crypto_cleanup();
  return code;
}
