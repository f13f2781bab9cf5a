// The commands of kess, in the order kess --help lists them, each with the
// line kess --help gives it. Each command's file in commands/ has an add
// function that gives the command its options and returns what runs it; a
// new command is a new file there and one line in this table.
#ifndef KESS_PROGRAMS_KESS_COMMAND_TABLE_H_
#define KESS_PROGRAMS_KESS_COMMAND_TABLE_H_

#include <memory>
#include <span>
#include <vector>

#include "cli/options.h"

namespace CLI {
class App;
}  // namespace CLI

namespace kess_cli {

struct CommandRow {
  const char* name;
  const char* description;  // kess --help's line, and the head of its own
  CommandRun (*add)(CommandSetup& command);
  bool listed = true;  // in kess --help
};

std::span<const CommandRow> command_table();

// A command added to the command line with its options, and what runs it.
struct AddedCommand {
  CommandSetup setup;
  CommandRun run;
};
using AddedCommands = std::vector<std::unique_ptr<AddedCommand>>;

// Adds every command of the table to |app| by its name and description,
// which is all that kess --help shows of it. The commands that |args| (the
// command line after the program) names are added in full: with their
// options, the footer that points to kess --help and, where they read a
// password from a file, --allow-readable-password-file. The parse can only
// enter a command whose name is one of |args|, and building the options of
// every command would cost each run of kess more than the rest of its
// start.
AddedCommands add_commands(CLI::App& app, std::span<char* const> args);

// Runs the command that was parsed, once the settings that apply to every
// password it reads are in place.
void run_parsed(AddedCommands& commands);

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_COMMAND_TABLE_H_
