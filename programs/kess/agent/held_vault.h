// One vault the agent holds open: its master password in guarded memory,
// the library's handle, which file that handle was read from, and the two
// times after which the agent locks it again.
#ifndef KESS_PROGRAMS_KESS_AGENT_HELD_VAULT_H_
#define KESS_PROGRAMS_KESS_AGENT_HELD_VAULT_H_

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "secrets/secret.h"
#include "sys/file_util.h"
#include "vault/entry_finder.h"
#include "vault/listing.h"
#include "vault/vault_access.h"
#include "vault/vault_lock.h"

namespace kess_cli {

using AgentClock = std::chrono::steady_clock;

class HeldVault {
 public:
  // Opens |path| (a real path) with |password|; fails as an open fails.
  HeldVault(std::string path, Secret password, std::chrono::seconds idle,
            std::chrono::seconds absolute);
  // Closing the handle wipes the records; the password wipes itself.
  ~HeldVault() = default;
  HeldVault(const HeldVault&) = delete;
  HeldVault& operator=(const HeldVault&) = delete;

  const std::string& path() const { return path_; }

  // Makes the handle the file on disk now: read again when the file is no
  // longer the one read (another writer saved it). kLocked when the
  // password held no longer opens it (its master password was changed
  // elsewhere): the caller locks this vault.
  enum class Fresh { kSame, kReadAgain, kLocked };
  Fresh refresh();
  // Drops changes that no commit kept: the file is read again. After a
  // false or a Failure the vault holds no handle: the caller locks it.
  bool reread();
  // The file was saved under |password| (passwd through the agent): read
  // it with that one from now on. False when it does not open the file,
  // which the caller then locks, as after a Failure.
  bool take_password(Secret password);
  // The changed-underneath check, then the durable save; the handle then
  // stands for the new file. The file it replaced comes back still open:
  // the last hold on a large file let go frees its cached pages, which
  // takes a good part of a save's time, and the caller lets it go once the
  // client has its answer.
  Descriptor commit();

  Vault& vault() { return *vault_; }
  // The entry |given| names, as find_entry (or, with |changed_path|,
  // find_entry_to_change) finds it, from an index of ids and titles made
  // once per version of the handle rather than once per lookup.
  EntryBox find(const std::string& given, bool trash,
                const std::string* changed_path);
  // The live entries titled |title| but |except|, as LiveTitles finds
  // them, from the titles read once per version of the handle.
  std::vector<TitleHolder> title_holders(std::string_view title,
                                         std::string_view except);
  // How many records the handle holds, from the same titles.
  size_t entry_count();
  // What listings show, read once per version of the handle, and the
  // reply that carries it, framed once per version of the listing.
  const Listing& listing();
  const Secret& listing_reply();
  // What a change that the handle took does to the cached listing and
  // titles: the row and slot added, replaced or removed as the library
  // does it to its slots (an add appends, a delete moves the last entry
  // into the freed slot), and the index of ids and titles with them. Where
  // they cannot follow (an id twice), they are read again next time.
  void added(const kess_entry& entry);
  void updated(const kess_entry& entry);
  void deleted(const char* id);

  void touch(AgentClock::time_point now) { last_use_ = now; }
  AgentClock::time_point expiry() const;
  std::chrono::seconds idle_left(AgentClock::time_point now) const;
  std::chrono::seconds absolute_left(AgentClock::time_point now) const;

 private:
  void read_file();

  std::string path_;
  Secret password_;
  VaultHandle vault_;
  FileIdentity read_;
  // The row that |id| names, or none: also none when two rows hold it.
  ListedEntry* row_of(std::string_view id);

  std::optional<Listing> listing_;
  std::optional<Secret> listing_reply_;  // dropped with every change to it
  // Made from *vault_, so dropped before it, and where they cannot follow
  // a change to it.
  std::unique_ptr<EntryIndex> index_;
  std::unique_ptr<LiveTitles> titles_;
  LiveTitles& titles();
  // Drops what was made from the records: before they are read again.
  void forget_lookups();
  std::chrono::seconds idle_;
  AgentClock::time_point last_use_;
  AgentClock::time_point absolute_end_;
};

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_AGENT_HELD_VAULT_H_
