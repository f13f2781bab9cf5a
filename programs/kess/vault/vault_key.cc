/*
 * Opens a vault through the agent when attaching to it works, and otherwise with a master password
 * obtained on demand.
 */
#include "vault/vault_key.h"

#include <utility>

#include "vault/agent_vault.h"
#include "vault/vault_access.h"

namespace kess_cli {

VaultKey VaultKey::agent(std::function<Secret()> ask) {
  VaultKey key;
  key.through_agent_ = true;
  key.ask_ = std::move(ask);
  return key;
}

const Secret& VaultKey::password() {
  if (through_agent_) {
    password_ = ask_();
    // Cleared only once ask_ has returned; from then on calls reuse password_ and open() no longer
    // tries the agent.
    through_agent_ = false;
  }
  return password_;
}

std::unique_ptr<Vault> VaultKey::open(const std::string& path) {
  if (through_agent_) {
    if (std::unique_ptr<AgentVault> held = AgentVault::attach(path)) {
      return held;
    }
  }
  return open_vault_file(path, password());
}

}  // namespace kess_cli
