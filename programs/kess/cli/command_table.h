// The commands of kess, in the order kess --help lists them. Each command's
// file in commands/ has an add function that gives the command its
// description and options and returns what runs it; a new command is a new
// file there and one line in this table.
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
  CommandRun (*add)(CommandSetup& command);
};

std::span<const CommandRow> command_table();

// A command added to the command line, and what runs it.
struct AddedCommand {
  CommandSetup setup;
  CommandRun run;
};
using AddedCommands = std::vector<std::unique_ptr<AddedCommand>>;

// Adds every command of the table to |app|, each with the footer that
// points to kess --help and, where it reads a password from a file,
// --allow-readable-password-file.
AddedCommands add_commands(CLI::App& app);

// Runs the command that was parsed, once the settings that apply to every
// password it reads are in place.
void run_parsed(AddedCommands& commands);

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_COMMAND_TABLE_H_
