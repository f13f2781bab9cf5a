#include "commands/passwd.h"

#include <future>
#include <iostream>
#include <memory>
#include <string>

#include "cli/errors.h"
#include "commands/check.h"
#include "commands/common.h"
#include "entries/entry_lookup.h"
#include "output/progress.h"
#include "vault/record_reader.h"
#include "vault/vault_access.h"

#include <CLI/CLI.hpp>

namespace kess_cli {

CommandRun add_passwd(CommandSetup& command) {
  auto options = std::make_shared<PasswdOptions>();
  add_vault(command, options->vault);
  add_wait(command, options->vault);
  add_master_password(command, options->vault, "current master password");
  add_secret_source(command, options->new_master, "new-password",
                    "new master password");
  command.app->add_flag("--allow-weak", options->allow_weak,
                        "take a new master password that zxcvbn scores "
                        "below " +
                            std::to_string(kWeakBelowScore) +
                            " of 4 (refused otherwise)");
  return [options] { run_passwd(*options); };
}

void run_passwd(const PasswdOptions& options) {
  // Both passwords are asked before the vault is read, so that no record
  // is decrypted while they are typed; a wrong current one is then
  // reported before anything is written.
  VaultKey master = master_for(options.vault);
  VaultWriter writer(options.vault.vault, options.vault.wait_seconds);
  Secret password = read_new_master(options.new_master, options.vault.vault);
  int score = password_score(password);
  std::cerr << "new master password: zxcvbn score " << score << " of 4\n";
  if (score < kWeakBelowScore && !options.allow_weak) {
    throw Failure(kExitUsage,
                  "the new master password is weak (zxcvbn score " +
                      std::to_string(score) + " of 4, " +
                      std::to_string(kWeakBelowScore) +
                      " needed); nothing done (--allow-weak takes it)");
  }
  // The new vault's key is derived while the old vault is read: each is a
  // key derivation of its own, and the two handles share nothing.
  std::future<VaultHandle> created =
      std::async(std::launch::async | std::launch::deferred,
                 [&password] { return create_vault(password); });
  VaultHandle old_vault = writer.open(master);
  VaultHandle new_vault = created.get();
  {
    // One record at a time goes from the old handle to the new one; only
    // a vault with a shared id makes the reader copy every record, and
    // such a vault is refused before it is saved.
    RecordReader records(*old_vault);
    Progress progress("re-encrypting", records.size());
    for (size_t i = 0; i < records.size(); ++i) {
      if (records.whole_read()) {
        break;
      }
      add_or_fail(*new_vault, records[i]);
      progress.update(i + 1);
    }
    if (records.whole_read()) {
      const EntryList& all = records.whole();
      refuse_shared_ids(all, refs_of(all), options.vault.vault,
                        "the new vault can hold each id only once");
      new_vault = create_vault(password);
      for (const kess_entry& entry : all) {
        add_or_fail(*new_vault, entry);
      }
    }
  }
  writer.commit(*new_vault);
  // An agent that held the vault reads the new file with the new password.
  old_vault->master_password_changed(password);
}

}  // namespace kess_cli
