#include "commands/completion.h"

#include <stdlib.h>

#include <iostream>
#include <memory>
#include <string_view>
#include <utility>

#include "cli/errors.h"
#include "commands/common.h"
#include "commands/merge.h"
#include "entries/entry_fields.h"
#include "secrets/secret_input.h"
#include "vault/agent_vault.h"
#include "vault/listing.h"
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

// For the shell completion scripts only, so not in --help.
CommandRun add_complete_titles(CommandSetup& command) {
  auto options = std::make_shared<VaultOptions>();
  CLI::App* titles = command.app;
  titles->description("list the titles of VAULT, for shell completion");
  titles->group("");
  add_vault(command, *options);
  titles
      ->add_option("--password-file", options->master.file,
                   "read the master password from the first line of FILE")
      ->type_name("FILE");
  command.secrets.push_back(&options->master);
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

void run_complete_titles(const VaultOptions& options) {
  check_vault_readable(options.vault);
  VaultHandle vault;
  if (agent_wanted(options)) {
    vault = AgentVault::attach(options.vault);
  }
  if (vault == nullptr) {
    vault = open_with_password_file(options);
  }
  Listing all = read_listing(std::move(vault));
  for (const ListedEntry& entry : all) {
    std::string_view title = entry.title;
    if (!title.empty() && !has_control_character(title)) {
      std::cout << title << '\n';
    }
  }
}

}  // namespace kess_cli
