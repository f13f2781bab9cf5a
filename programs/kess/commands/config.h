// kess config: the settings file (cli/config_file.h) read and changed one
// key at a time.
#ifndef KESS_PROGRAMS_KESS_COMMANDS_CONFIG_H_
#define KESS_PROGRAMS_KESS_COMMANDS_CONFIG_H_

#include <string>

#include "cli/options.h"

namespace kess_cli {

struct ConfigOptions {
  std::string action;  // get, set, unset or list
  std::string key;
  std::string value;
};

CommandRun add_config(CommandSetup& command);
// Prints KEY's value; fails with kExitNotFound when it is not set.
void run_config_get(const ConfigOptions& options);
void run_config_set(const ConfigOptions& options);
void run_config_unset(const ConfigOptions& options);
// Prints every setting as "key = value".
void run_config_list();

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_COMMANDS_CONFIG_H_
