#include "cli/command_table.h"

#include "commands/add_edit.h"
#include "commands/agent.h"
#include "commands/check.h"
#include "commands/clip.h"
#include "commands/completion.h"
#include "commands/doctor.h"
#include "commands/export.h"
#include "commands/gen.h"
#include "commands/import.h"
#include "commands/init.h"
#include "commands/list.h"
#include "commands/merge.h"
#include "commands/passwd.h"
#include "commands/remove.h"
#include "commands/show.h"
#include "commands/totp.h"

#include <CLI/CLI.hpp>

namespace kess_cli {
namespace {

constexpr const char* kCommandFooter =
    "Passwords come from the terminal, a file or a descriptor, never from "
    "the\ncommand line; kess --help tells more and lists the exit codes.";

constexpr CommandRow kCommands[] = {
    {"init", add_init},
    {"add", add_add},
    {"ls", add_ls},
    {"search", add_search},
    {"show", add_show},
    {"clip", add_clip},
    {"edit", add_edit},
    {"rm", add_rm},
    {"totp", add_totp},
    {"restore", add_restore},
    {"trash", add_trash},
    {"gen", add_gen},
    {"unlock", add_unlock},
    {"lock", add_lock},
    {"agent", add_agent},
    {"status", add_status},
    {"passwd", add_passwd},
    {"doctor", add_doctor},
    {"import", add_import},
    {"export", add_export},
    {"check", add_check},
    {"merge", add_merge},
    {"merge-driver", add_merge_driver},
    {"textconv", add_textconv},
    {kCompleteTitlesCommand, add_complete_titles},
};

}  // namespace

std::span<const CommandRow> command_table() { return kCommands; }

AddedCommands add_commands(CLI::App& app) {
  AddedCommands added;
  for (const CommandRow& row : command_table()) {
    auto command = std::make_unique<AddedCommand>();
    command->setup.app = app.add_subcommand(row.name);
    command->run = row.add(command->setup);
    CLI::App* sub = command->setup.app;
    sub->footer(kCommandFooter);
    // Every command that reads a password from a file takes the master
    // password from one.
    if (sub->get_option_no_throw("--password-file") != nullptr) {
      add_allow_readable_password_file(command->setup);
    }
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
    for (SecretSource* source : setup.secrets) {
      source->allow_readable_file =
          setup.vault != nullptr && setup.vault->allow_readable_password_file;
      if (setup.wait != nullptr && setup.wait->count() > 0) {
        source->writer_wait_seconds = setup.vault->wait_seconds;
      }
    }
    command->run();
  }
}

}  // namespace kess_cli
