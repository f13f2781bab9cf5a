// The Vault of a vault that kess's agent holds unlocked: each operation is
// one request to the agent, answered from its open handle, so that no
// master password is asked and no file is decrypted here. The connection
// works on that one vault; what it changes is kept only by a save to the
// vault's own path, and dropped by the agent when the connection closes
// without one.
#ifndef KESS_PROGRAMS_KESS_AGENT_VAULT_H_
#define KESS_PROGRAMS_KESS_AGENT_VAULT_H_

#include "kessarin.h"

#include <memory>
#include <optional>
#include <string>

#include "agent/agent_client.h"
#include "agent/protocol.h"
#include "agent/wire.h"
#include "vault/vault.h"

namespace kess_cli {

class AgentVault final : public Vault {
 public:
  // The agent's vault at |vault| (any path to it), or nothing when no agent
  // answers or it does not hold that vault. When an agent is gone or has
  // just locked the vault (its master password was changed elsewhere),
  // a line on standard error says so before the caller prompts.
  static std::unique_ptr<AgentVault> attach(const std::string& vault);

  kess_status get_entries_basic(kess_entry_basic** entries,
                                size_t* count) const override;
  kess_status get_entry(const char* id, kess_entry* out) const override;
  kess_status get_entries(kess_entry** entries, size_t* count) const override;
  kess_status add_entry(const kess_entry& entry) override;
  kess_status update_entry(const kess_entry& entry) override;
  kess_status delete_entry(const char* id) override;
  // Counted by the agent: no record comes here to be counted.
  size_t entry_count() const override;
  // The save of a VaultWriter's commit: the agent checks again that the
  // file is the one it read, then saves durably. Another path gets a copy.
  kess_status save(const std::string& path) const override;

  EntryBox find(const std::string& given, bool trash) const override;
  EntryBox find_to_change(const std::string& given, bool trash,
                          const std::string& path) const override;
  std::vector<TitleHolder> title_holders(
      std::string_view title, std::string_view except) const override;
  Listing listing(const ListingQuery& query) && override;
  void master_password_changed(const Secret& password) override;

  explicit AgentVault(AgentClient client) : client_(std::move(client)) {}

 private:
  template <typename Record>
  kess_status get_records(Op op, Record** records, size_t* count) const;
  kess_status status_of(MessageWriter& request) const;
  EntryBox find_entry(const std::string& given, bool trash,
                      const std::string* path) const;

  mutable AgentClient client_;
};

// |path| made absolute for the agent, which runs in another folder.
std::string absolute_path(const std::string& path);

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_AGENT_VAULT_H_
