// kess ls and kess search: tables (or JSON) of a vault's entries, all of
// them or those that hold a text.
#ifndef KESS_PROGRAMS_KESS_COMMANDS_LIST_H_
#define KESS_PROGRAMS_KESS_COMMANDS_LIST_H_

#include <string>

#include "cli/options.h"

namespace kess_cli {

struct ListOptions {
  VaultOptions vault;
  bool json = false;
  std::string tag;     // only the entries with this tag
  bool trash = false;  // the entries in the trash only
  bool all = false;    // the live entries and those in the trash
};

struct SearchOptions {
  VaultOptions vault;
  std::string text;
  bool ignore_case = false;
  std::string field;        // look in this field only
  bool with_notes = false;  // --notes: in the notes too
  bool json = false;
  bool trash = false;
  bool all = false;
};

CommandRun add_ls(CommandSetup& command);
CommandRun add_search(CommandSetup& command);
void run_ls(const ListOptions& options);
// Exits kExitNoMatch, after the empty table, when no entry matches.
void run_search(const SearchOptions& options);

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_COMMANDS_LIST_H_
