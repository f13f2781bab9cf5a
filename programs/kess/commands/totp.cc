/*
 * Prints an entry's current one-time code with the seconds it remains valid. add_totp binds the
 * options to a shared object that its callback keeps alive until run_totp uses it after parsing.
 */
#include "commands/totp.h"

#include <iostream>
#include <memory>

#include "commands/common.h"
#include "rich/rich_entry.h"
#include "rich/totp.h"
#include "vault/vault_access.h"

#include <CLI/CLI.hpp>

namespace kess_cli {

CommandRun add_totp(CommandSetup& command) {
  auto options = std::make_shared<TotpOptions>();
  add_vault(command, options->vault);
  add_id(command, options->id);
  add_json(command, options->json);
  add_trash_lookup_flag(command, options->trash);
  add_master_password(command, options->vault);
  return [options] { run_totp(*options); };
}

void run_totp(const TotpOptions& options) {
  VaultKey master = master_for(options.vault);
  VaultHandle vault = master.open(options.vault.vault);
  EntryBox entry = vault->find(options.id, options.trash);
  RichBox rich = rich_with_totp(*entry);
  // Both results come from this one timestamp, so the code and its remaining time agree across a
  // period change.
  int64_t now = kess_current_timestamp();
  std::string code = totp_code(*rich->totp, now);
  unsigned left = totp_seconds_left(*rich->totp, now);
  if (options.json) {
    std::cout << "{\n  \"code\": \"" << code
              << "\",\n  \"valid_seconds\": " << left << "\n}\n";
  } else {
    // The note goes to standard error, so a script capturing standard output gets the bare code.
    std::cout << code << '\n';
    std::cerr << "valid for " << left << " more second"
              << (left == 1 ? "" : "s") << '\n';
  }
}

}  // namespace kess_cli
