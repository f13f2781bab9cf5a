/*
 * Keeps the settings file through four actions, get, set, unset and list. The parsed command line
 * is held in one shared ConfigOptions, the number of words is checked against the action, and one
 * of the run functions is called. Each of them reads the file afresh into a ConfigFile; set and
 * unset change that copy in memory, and nothing reaches the disk until save().
 */
#include "commands/config.h"

#include <errno.h>
#include <limits.h>
#include <unistd.h>

#include <iostream>
#include <memory>

#include "cli/config_file.h"
#include "cli/errors.h"
#include "output/render.h"

#include <CLI/CLI.hpp>

namespace kess_cli {
namespace {

// A vault path as the settings file keeps it: a relative one is made
// absolute here, since every command reads it from its own folder.
std::string value_to_keep(std::string_view key, const std::string& value) {
  // Other keys, an empty value and paths from the root or from "~/" are kept as typed.
  if (key != kVaultKey || value.empty() || value.starts_with("/") ||
      value.starts_with("~/")) {
    return value;
  }
  char folder[PATH_MAX];
  if (getcwd(folder, sizeof folder) == nullptr) {
    throw Failure(kExitIo, "cannot tell the current folder, to make " +
                               for_terminal(value) +
                               " a full path: " + file_error_text(errno));
  }
  // The folder is put in front as it is, with no tidying: in /home/me, "work/a.kess" becomes
  // "/home/me/work/a.kess" and "../a.kess" becomes "/home/me/../a.kess". The file need not exist.
  return std::string(folder) + "/" + value;
}

}  // namespace

CommandRun add_config(CommandSetup& command) {
  auto options = std::make_shared<ConfigOptions>();
  CLI::App* config = command.app;
  config
      ->add_option("ACTION", options->action,
                   "get KEY, set KEY VALUE, unset KEY, or list")
      ->required()
      ->type_name("")
      ->check(CLI::IsMember({"get", "set", "unset", "list"}));
  config->add_option("KEY", options->key, "the setting: vault")->type_name("");
  config
      ->add_option("VALUE", options->value,
                   "its value (a relative vault path is kept as a full one)")
      ->type_name("");
  return [options] {
    // How many words each action takes after it.
    size_t words = !options->value.empty() ? 2 : !options->key.empty() ? 1 : 0;
    // An empty word counts as not given: set vault "" comes to 1 word where 2 are wanted, and is
    // refused with kExitUsage.
    size_t wanted = options->action == "list"  ? 0
                    : options->action == "set" ? 2
                                               : 1;
    if (words != wanted) {
      throw Failure(kExitUsage, "kess config " + options->action +
                                    (wanted == 0   ? " takes no KEY"
                                     : wanted == 1 ? " takes KEY alone"
                                                   : " takes KEY and VALUE"));
    }
    if (options->action == "get") {
      run_config_get(*options);
    } else if (options->action == "set") {
      run_config_set(*options);
    } else if (options->action == "unset") {
      run_config_unset(*options);
    } else {
      run_config_list();
    }
  };
}

void run_config_get(const ConfigOptions& options) {
  check_config_key(options.key);
  ConfigFile config = ConfigFile::read(config_file_path());
  std::optional<std::string> value = config.get(options.key);
  if (!value) {
    throw Failure(kExitNotFound, for_terminal(options.key) + " is not set in " +
                                     for_terminal(config.path()));
  }
  std::cout << for_terminal(*value) << '\n';
}

void run_config_set(const ConfigOptions& options) {
  check_config_key(options.key);
  ConfigFile config = ConfigFile::read(config_file_path());
  // The path is made full before save(), so a failing getcwd leaves the settings file as it was.
  config.set(options.key, value_to_keep(options.key, options.value));
  config.save();
}

void run_config_unset(const ConfigOptions& options) {
  check_config_key(options.key);
  ConfigFile config = ConfigFile::read(config_file_path());
  // A key that was not set is no error: the command succeeds and the file is not rewritten.
  if (config.unset(options.key)) {
    config.save();
  }
}

void run_config_list() {
  ConfigFile config = ConfigFile::read(config_file_path());
  for (const auto& [key, value] : config.settings()) {
    std::cout << key << " = " << for_terminal(value) << '\n';
  }
}

}  // namespace kess_cli
