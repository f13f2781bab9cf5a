#include "commands/init.h"

#include <memory>

#include "commands/common.h"
#include "vault/vault_access.h"

#include <CLI/CLI.hpp>

namespace kess_cli {

CommandRun add_init(CommandSetup& command) {
  auto options = std::make_shared<VaultOptions>();
  command.app->description(
      "create a new, empty vault; asks for its master password twice");
  add_vault(command, *options);
  add_wait(command, *options);
  add_master_password(command, *options);
  return [options] { run_init(*options); };
}

void run_init(const VaultOptions& options) {
  check_vault_creatable(options.vault);
  Secret password = read_new_master(options.master, options.vault);
  VaultWriter writer(options.vault, options.wait_seconds);
  VaultHandle vault = create_vault(password);
  writer.commit(*vault);
}

}  // namespace kess_cli
