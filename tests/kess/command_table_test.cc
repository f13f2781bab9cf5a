// The command table adds the commands that the command line does not name
// by their name and description alone. Whichever commands a command line
// names, kess --help must read the same, and so must each command's own
// help: a command that set its description or its place in --help among
// its options would differ between the two ways of adding it.
#include "cli/command_table.h"

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <CLI/CLI.hpp>

namespace kess_cli {
namespace {

// |help| with each list of options after "Needs:" or "Excludes:" sorted:
// CLI11 keeps those options in a set ordered by address, so their order
// follows the heap, not the command.
std::string lists_sorted(const std::string& help) {
  std::istringstream lines(help);
  std::string out;
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::vector<std::string> list;
    std::string word;
    std::string sorted = line.substr(0, line.find_first_not_of(' '));
    auto flush = [&] {
      std::sort(list.begin(), list.end());
      for (const std::string& name : list) {
        sorted += name + " ";
      }
      list.clear();
    };
    bool in_list = false;
    while (words >> word) {
      if (in_list && word.rfind("--", 0) == 0) {
        list.push_back(word);
        continue;
      }
      flush();
      in_list = word == "Needs:" || word == "Excludes:";
      sorted += word + " ";
    }
    flush();
    out += sorted + "\n";
  }
  return out;
}

// The help of the whole command line (|of| empty) or of the command |of|,
// with the commands in |named| added in full.
std::string help_with(std::vector<std::string> named, const std::string& of) {
  CLI::App app("kess", "kess");
  std::vector<char*> args;
  for (std::string& arg : named) {
    args.push_back(arg.data());
  }
  AddedCommands added = add_commands(app, args);
  return of.empty() ? app.help() : app.get_subcommand(of)->help();
}

TEST(CommandTableTest, HelpIsTheSameWhicheverCommandsAreNamed) {
  std::vector<std::string> every;
  for (const CommandRow& row : command_table()) {
    every.emplace_back(row.name);
  }
  const std::string full = help_with(every, "");
  EXPECT_EQ(help_with({}, ""), full);
  for (const std::string& name : every) {
    SCOPED_TRACE(name);
    EXPECT_EQ(help_with({name}, ""), full);
    // A command named on its own has the options it has beside the others.
    std::string own = help_with({name}, name);
    EXPECT_EQ(lists_sorted(own), lists_sorted(help_with(every, name)));
    EXPECT_NE(own, help_with({}, name));
  }
  // Listed or not, as the table says; the listing shows no options.
  EXPECT_EQ(full.find("complete-titles"), std::string::npos);
  EXPECT_NE(full.find("  show "), std::string::npos);
  EXPECT_EQ(full.find("--password-file"), std::string::npos);
}

}  // namespace
}  // namespace kess_cli
