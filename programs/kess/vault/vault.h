// One open vault as the commands reach it. The records may be in this
// process (LibraryVault, vault/library_vault.h) or held by another that
// answers for them, so the interface offers the library's record calls and
// the few operations that go through many records and give little back:
// those are answered where the records are, and a command never needs a
// copy of every record to find one entry or to list them.
//
// The record calls keep the library's contract: the same kess_status
// values, and arrays that the caller frees with free(), so that EntryList
// and BasicEntryList take them through out_entries() and out_count().
// The composite operations fail with a Failure (exit code and message).
#ifndef KESS_PROGRAMS_KESS_VAULT_H_
#define KESS_PROGRAMS_KESS_VAULT_H_

#include "kessarin.h"

#include <stddef.h>

#include <string>
#include <string_view>
#include <vector>

#include "secrets/secret.h"
#include "vault/listed_entry.h"

namespace kess_cli {

// A live entry that holds a title, for the refusals of a second entry of
// that title.
struct TitleHolder {
  std::string id;
  std::string name;  // "3f6c1a2e (mail)", for messages
};

class Vault {
 public:
  virtual ~Vault() = default;

  virtual kess_status get_entries_basic(kess_entry_basic** entries,
                                        size_t* count) const = 0;
  // The first record that holds |id|, copied into |out|.
  virtual kess_status get_entry(const char* id, kess_entry* out) const = 0;
  virtual kess_status get_entries(kess_entry** entries,
                                  size_t* count) const = 0;
  virtual kess_status add_entry(const kess_entry& entry) = 0;
  virtual kess_status update_entry(const kess_entry& entry) = 0;
  virtual kess_status delete_entry(const char* id) = 0;
  // How many records the vault holds.
  virtual size_t entry_count() const = 0;

  // Writes the vault to |path| as the library's save does: the file is
  // replaced only once the new content is complete and on disk. Nothing is
  // locked or checked here (see VaultWriter, vault/vault_access.h).
  virtual kess_status save(const std::string& path) const = 0;

  // The entry that |given| names among the live entries, or with |trash|
  // among those in the trash, by the rules of find_entry
  // (vault/entry_finder.h): a copy the caller may change and store with
  // update_entry().
  virtual EntryBox find(const std::string& given, bool trash) const = 0;
  // find() for a command that changes the entry in the vault file |path|:
  // refused when another record shares the entry's id.
  virtual EntryBox find_to_change(const std::string& given, bool trash,
                                  const std::string& path) const = 0;

  // The live entries titled |title|, byte for byte, leaving out the entry
  // whose id is |except|, as LiveTitles (vault/entry_finder.h) finds them.
  virtual std::vector<TitleHolder> title_holders(
      std::string_view title, std::string_view except) const = 0;

  // Every entry, in slot order, as ls, search and the trash list show it,
  // with the matches of |query|'s search marked. The listing is the last
  // thing asked of a vault: the records may be let go while it is
  // finished, so it is asked of a vault that is done with
  // (std::move(vault).listing(...)).
  virtual Listing listing(const ListingQuery& query) && = 0;

  // The titles of the live entries, or with |trash| of those in the trash,
  // in slot order: what a completion offers. Like listing(), the last
  // thing asked of a vault. By default they come from the listing; a vault
  // that reads its own records reads only each title and trash mark.
  virtual WipedVector<WipedString> titles(bool trash) &&;

  // After the vault's file was saved under a new master password (passwd):
  // the agent that holds the vault reads the new file with |password| from
  // now on. A vault open in this process has nothing to do.
  virtual void master_password_changed(const Secret& password) {
    (void)password;
  }

 protected:
  Vault() = default;
  Vault(const Vault&) = delete;
  Vault& operator=(const Vault&) = delete;
};

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_VAULT_H_
