// kess pick VAULT [--field NAME] [--menu] [--timeout SECONDS]: the titles of
// the live entries offered in a picker (fzf on a terminal, else dmenu, rofi
// or wofi), and the chosen entry's title or field printed.
#ifndef KESS_PROGRAMS_KESS_COMMANDS_PICK_H_
#define KESS_PROGRAMS_KESS_COMMANDS_PICK_H_

#include <string>

#include "cli/options.h"

namespace kess_cli {

// How long a picker may stay open, by default and at most.
constexpr unsigned kDefaultPickSeconds = 120;
constexpr unsigned kMaxPickSeconds = 86400;

struct PickOptions {
  VaultOptions vault;
  std::string field = "title";
  bool menu = false;  // a graphical menu even where fzf would do
  unsigned timeout = kDefaultPickSeconds;
};

CommandRun add_pick(CommandSetup& command);
void run_pick(const PickOptions& options);

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_COMMANDS_PICK_H_
