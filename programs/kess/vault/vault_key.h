// What opens a vault for a command: the agent, when it holds the vault
// unlocked, or the vault's master password. Whether to ask the agent is the
// command's choice (commands/common.h); how each way opens the vault is
// here, so that every command opens its vault alike.
#ifndef KESS_PROGRAMS_KESS_VAULT_KEY_H_
#define KESS_PROGRAMS_KESS_VAULT_KEY_H_

#include <functional>
#include <string>

#include "secrets/secret.h"
#include "vault/vault.h"

namespace kess_cli {

class VaultKey {
 public:
  explicit VaultKey(Secret password) : password_(std::move(password)) {}
  // The agent held the vault when asked. Should it have let the vault go
  // by the time the command opens it (a timer ran out), |ask| gives the
  // master password after all.
  static VaultKey agent(std::function<Secret()> ask);

  bool through_agent() const { return through_agent_; }
  // The master password: asked for only now when the agent held the vault.
  const Secret& password();

  // The vault at |path|, through the agent or opened here. A writer calls
  // it under the vault's lock, so that the agent's connection for the
  // change is made only once the lock is held.
  std::unique_ptr<Vault> open(const std::string& path);

 private:
  VaultKey() = default;
  bool through_agent_ = false;
  Secret password_;
  std::function<Secret()> ask_;
};

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_VAULT_KEY_H_
