#include "cli/command_table.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <stdexcept>

#include "cli/errors.h"
#include "cli/help_format.h"
#include "commands/add_edit.h"
#include "commands/agent.h"
#include "commands/attach.h"
#include "commands/check.h"
#include "commands/clip.h"
#include "commands/completion.h"
#include "commands/config.h"
#include "commands/credential.h"
#include "commands/doctor.h"
#include "commands/export.h"
#include "commands/gen.h"
#include "commands/git.h"
#include "commands/import.h"
#include "commands/init.h"
#include "commands/list.h"
#include "commands/merge.h"
#include "commands/passwd.h"
#include "commands/pick.h"
#include "commands/remove.h"
#include "commands/run.h"
#include "commands/show.h"
#include "commands/totp.h"
#include "output/progress.h"
#include "output/render.h"
#include "vault/git_history.h"
#include "vault/vault_access.h"

#include <CLI/CLI.hpp>

namespace kess_cli {
namespace {

constexpr const char* kCommandFooter =
    "Passwords come from the terminal, a file or a descriptor, never from "
    "the\ncommand line; kess --help tells more and lists the exit codes.";

constexpr CommandRow kCommands[] = {
    {"init", "create a new, empty vault; asks for its master password twice",
     add_init},
    {"add", "add an entry with a fresh id and print the id", add_add},
    {"ls", "list id, title, username, url and last change of every entry",
     add_ls},
    {"search",
     "list the entries whose title, username or url contains TEXT; exit 14 "
     "when none does",
     add_search},
    {"show", "print one entry, its password masked unless --reveal", add_show},
    {"clip",
     "copy a field (the password unless --field) to the clipboard, and clear "
     "it after a while",
     add_clip},
    {"edit", "replace fields of an entry; keeps created, sets modified",
     add_edit},
    {"rm", "move an entry to the trash (--purge deletes it for good)", add_rm},
    {"totp",
     "print the entry's current one-time code; how long it stays valid goes to "
     "standard error",
     add_totp},
    {"attach",
     "keep a small file with an entry, in its rich data; attachment without "
     "NAME shows the room left",
     add_attach},
    {"attachment",
     "write an entry's attachment to standard output or a file; without "
     "NAME, list the attachments and the room left",
     add_attachment},
    {"detach", "remove an attachment from an entry", add_detach},
    {"run",
     "run COMMAND (after --) in place of kess, with entry fields in its "
     "environment, never on a command line; kess exits as COMMAND does",
     add_run},
    {"inject",
     "copy a template from standard input to standard output with every "
     "{{ ENTRY:FIELD }} replaced by that field; nothing is written unless "
     "every placeholder is found",
     add_inject},
    {"pick",
     "choose an entry in fzf (on a terminal) or in dmenu, rofi or wofi, and "
     "print its title or --field",
     add_pick},
    {"restore",
     "bring an entry back from the trash, or with --version an earlier "
     "version of it",
     add_restore},
    {"trash", "list the entries in the trash, or --empty it", add_trash},
    {"gen", "print a generated password; needs no vault", add_gen},
    {"unlock",
     "ask for the master password once and hand the vault to the agent, "
     "which answers the commands on it without a prompt",
     add_unlock},
    {"lock",
     "lock a vault the agent holds (wiping its password and records), or "
     "every vault when none is named",
     add_lock},
    {"agent",
     "run the agent in the foreground, for a supervisor (kess unlock starts "
     "one of its own); --status lists the unlocked vaults",
     add_agent},
    {"status",
     "list the vaults the agent holds unlocked and their time left; never "
     "a secret",
     add_status},
    {"config",
     "get, set, unset or list the settings of kess (the default vault) in "
     "$XDG_CONFIG_HOME/kess/config",
     add_config},
    {"passwd",
     "change the master password: the same entries under a new key and salt",
     add_passwd},
    {"doctor",
     "give each entry whose id an earlier entry holds a fresh id of its own, "
     "so that every change can reach it",
     add_doctor},
    {"import",
     "add every row of a CSV file as a new entry: kess's own, or an export of "
     "Bitwarden, Chrome/Chromium, Firefox or KeePassXC, told by its header row",
     add_import},
    {"export", "write every entry to a CSV file, in plain text", add_export},
    {"check",
     "list weak passwords (libzxcvbn score below 3 of 4), passwords used by "
     "more than one entry and old ones, by entry; never shows a password; "
     "exits 16 when it finds any",
     add_check},
    {"merge", "merge OTHER into VAULT by entry id; VAULT is saved once",
     add_merge},
    {"merge-driver",
     "git merge driver (%O %A %B [%P]): merges THEIRS into OURS in place",
     add_merge_driver},
    {"textconv",
     "git textconv driver: every entry without its password or notes, by id",
     add_textconv},
    {"credential",
     "git credential helper (get, store, erase): answers git from the vault, "
     "keeps what git stores, and moves what git rejects to the trash",
     add_credential},
    {"git", "run git with ARGS in the vault's folder, and exit as git does",
     add_git},
    {kCompleteTitlesCommand, "list the titles of VAULT, for shell completion",
     add_complete_titles,
     // For the shell completion scripts only.
     false},
};

// Adds |row|'s options to |setup|'s command, with what every command that
// reads a password from a file takes, and returns what runs it.
CommandRun add_in_full(const CommandRow& row, CommandSetup& setup) {
  CommandRun run = row.add(setup);
  // Every command that reads a password from a file takes the master
  // password from one.
  if (setup.app->get_option_no_throw("--password-file") != nullptr) {
    add_allow_readable_password_file(setup);
  }
  return run;
}

// Whether |args| give |row|'s VAULT as the command's first positional (see
// add_vault). A trial parse of |row| alone counts its positionals as the
// parser itself reads the command line, with the values of its options,
// so the count is never a guess at which words are options' values. The
// help does not depend on it: VAULT is shown either way.
bool vault_is_positional(const CommandRow& row, std::span<char* const> args) {
  CLI::App trial;
  trial.set_help_flag("-h,--help");
  trial.require_subcommand(1, 1);
  trial.allow_extras();
  CommandSetup setup;
  setup.app = trial.add_subcommand(row.name);
  setup.app->allow_extras();
  // It holds the options that the parse writes into.
  CommandRun options_held = add_in_full(row, setup);
  if (setup.vault_argument == nullptr) {
    return false;
  }
  std::vector<const char*> line = {"kess"};
  for (const char* arg : args) {
    if (setup.vault_before_dashes && strcmp(arg, "--") == 0) {
      break;
    }
    line.push_back(arg);
  }
  try {
    trial.parse(static_cast<int>(line.size()), line.data());
  } catch (const CLI::Error&) {
    // The parse proper reports it; the positionals are counted by now.
  }
  if (setup.vault_option->count() > 0) {
    return false;
  }
  if (setup.vault_before_dashes) {
    return setup.vault_argument->count() > 0;
  }
  std::vector<CLI::Option*> positionals = setup.app->get_options(
      [](const CLI::Option* option) { return option->get_positional(); });
  return std::all_of(
      positionals.begin(), positionals.end(),
      [](const CLI::Option* option) { return option->count() > 0; });
}

// The vault a command takes when its command line names none; refused
// before any password is asked when it is not there, with the ways to
// make or choose one.
void choose_missing_vault(CommandSetup& setup) {
  VaultOptions& options = *setup.vault;
  choose_vault(options);
  struct stat info {};
  if (!setup.creates_vault && stat(options.vault.c_str(), &info) != 0 &&
      errno == ENOENT) {
    throw Failure(kExitIo, "no vault at " + for_terminal(options.vault) +
                               vault_origin(options) +
                               ": kess init creates it, or choose a vault with "
                               "KESS_VAULT=PATH, kess config set vault PATH or "
                               "--vault PATH");
  }
  name_saves_of(options.vault, vault_origin(options));
}

}  // namespace

std::span<const CommandRow> command_table() { return kCommands; }

AddedCommands add_commands(CLI::App& app, std::span<char* const> args) {
  // Each command takes the layout and the help flag from |app| when it is
  // added.
  app.formatter(help_formatter());
  app.set_help_flag("-h,--help", "print this help and exit");
  AddedCommands added;
  for (const CommandRow& row : command_table()) {
    CLI::App* sub = app.add_subcommand(row.name, row.description);
    sub->group(row.listed ? "Commands" : "");
    bool named = std::any_of(args.begin(), args.end(), [&row](const char* arg) {
      return arg != nullptr && strcmp(arg, row.name) == 0;
    });
    if (!named) {
      continue;
    }
    auto command = std::make_unique<AddedCommand>();
    command->setup.app = sub;
    command->setup.vault_positional = vault_is_positional(row, args);
    command->run = add_in_full(row, command->setup);
    sub->footer(kCommandFooter);
    added.push_back(std::move(command));
  }
  return added;
}

void run_parsed(AddedCommands& commands) {
  for (const std::unique_ptr<AddedCommand>& command : commands) {
    CommandSetup& setup = command->setup;
    if (!setup.app->parsed()) {
      continue;
    }
    for (auto& [option, field] : setup.given) {
      field->given = field->given || option->count() > 0;
    }
    if (setup.vault != nullptr) {
      set_progress_allowed(!setup.vault->quiet);
    }
    if (setup.vault_argument != nullptr && setup.vault_argument->count() == 0 &&
        setup.vault_option->count() == 0) {
      choose_missing_vault(setup);
    }
    for (SecretSource* source : setup.secrets) {
      source->allow_readable_file =
          setup.vault != nullptr && setup.vault->allow_readable_password_file;
      if (setup.wait != nullptr && setup.wait->count() > 0) {
        source->writer_wait_seconds = setup.vault->wait_seconds;
      }
    }
    set_history_command(setup.app->get_name());
    command->run();
    return;
  }
  // The parse enters only a command named on the command line, and each of
  // those was added in full.
  throw std::logic_error("the command given was parsed without its options");
}

}  // namespace kess_cli
