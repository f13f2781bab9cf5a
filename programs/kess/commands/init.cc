#include "commands/init.h"

#include <memory>

#include "commands/common.h"
#include "sys/file_util.h"
#include "vault/vault_access.h"

#include <CLI/CLI.hpp>

namespace kess_cli {

CommandRun add_init(CommandSetup& command) {
  auto options = std::make_shared<VaultOptions>();
  add_vault(command, *options);
  command.creates_vault = true;
  add_wait(command, *options);
  add_master_password(command, *options);
  return [options] { run_init(*options); };
}

void run_init(const VaultOptions& options) {
  // The default vault's folder is kess's to make; a folder named on the
  // command line is the user's.
  if (!options.vault_from.empty()) {
    make_private_folders(folder_of(options.vault));
  }
  check_vault_creatable(options.vault);
  Secret password = read_new_master(options.master, options.vault);
  VaultWriter writer(options.vault, options.wait_seconds);
  VaultHandle vault = create_vault(password);
  writer.commit(*vault);
}

}  // namespace kess_cli
