#include "commands/completion.h"

#include <stdlib.h>

#include <iostream>
#include <memory>
#include <string_view>
#include <utility>

#include "cli/errors.h"
#include "commands/common.h"
#include "commands/merge.h"
#include "secrets/secret_input.h"
#include "vault/agent_vault.h"
#include "vault/vault_access.h"

#include <CLI/CLI.hpp>

namespace kess_cli {
namespace {

bool has_control_character(std::string_view text) {
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      return true;
    }
  }
  return false;
}

}  // namespace

// For the shell completion scripts only; the command table keeps it out of
// --help.
CommandRun add_complete_titles(CommandSetup& command) {
  auto options = std::make_shared<CompleteTitlesOptions>();
  CLI::App* titles = command.app;
  add_vault(command, options->vault);
  titles
      ->add_option("--password-file", options->vault.master.file,
                   "read the master password from the first line of FILE")
      ->type_name("FILE");
  titles->add_flag("--trash", options->trash,
                   "the titles of the entries in the trash instead");
  command.secrets.push_back(&options->vault.master);
  return [options] { run_complete_titles(*options); };
}

namespace {

// The vault read with the password file that completion may use, the only
// master password it takes: a completion never prompts.
VaultHandle open_with_password_file(const VaultOptions& options) {
  SecretSource source = options.master;
  source.fd = -1;
  if (source.file.empty()) {
    const char* file = getenv(kPasswordFileVariable);
    if (file == nullptr || file[0] == '\0') {
      throw Failure(kExitUsage, std::string("no password file: titles are "
                                            "listed only with --password-file "
                                            "or ") +
                                    kPasswordFileVariable);
    }
    source.file = file;
  }
  Secret master = read_secret(source, "", "", kMaxMasterPassword);
  return open_vault_file(options.vault, master);
}

}  // namespace

void run_complete_titles(const CompleteTitlesOptions& options) {
  check_vault_readable(options.vault.vault);
  VaultHandle vault;
  if (agent_wanted(options.vault)) {
    vault = AgentVault::attach(options.vault.vault);
  }
  if (vault == nullptr) {
    vault = open_with_password_file(options.vault);
  }
  // The same entries as the command being completed looks among: the live
  // ones, or for restore and --trash those in the trash.
  WipedVector<WipedString> titles = std::move(*vault).titles(options.trash);
  vault.reset();
  for (const WipedString& title : titles) {
    if (!title.empty() && !has_control_character(title)) {
      std::cout << title << '\n';
    }
  }
}

}  // namespace kess_cli
