// The Vault of a kess_vault open in this process: the record calls are the
// library's, and the composite operations run here, over those calls.
#ifndef KESS_PROGRAMS_KESS_LIBRARY_VAULT_H_
#define KESS_PROGRAMS_KESS_LIBRARY_VAULT_H_

#include "kessarin.h"

#include <memory>
#include <string>

#include "vault/vault.h"

namespace kess_cli {

class LiveTitles;

class LibraryVault final : public Vault {
 public:
  // Takes |vault|, which is closed (every record wiped) with this object.
  explicit LibraryVault(kess_vault* vault);
  ~LibraryVault() override;

  kess_status get_entries_basic(kess_entry_basic** entries,
                                size_t* count) const override;
  kess_status get_entry(const char* id, kess_entry* out) const override;
  kess_status get_entries(kess_entry** entries, size_t* count) const override;
  kess_status add_entry(const kess_entry& entry) override;
  kess_status update_entry(const kess_entry& entry) override;
  kess_status delete_entry(const char* id) override;
  // Counted through the basic records, which are a sixth of the full ones.
  size_t entry_count() const override;
  kess_status save(const std::string& path) const override;

  EntryBox find(const std::string& given, bool trash) const override;
  EntryBox find_to_change(const std::string& given, bool trash,
                          const std::string& path) const override;
  // From the titles of the basic records, read once until the vault
  // changes: an import asks once for each of its rows.
  std::vector<TitleHolder> title_holders(
      std::string_view title, std::string_view except) const override;
  // Closes the vault on a thread of its own once every record is read,
  // while the listing is finished: closing wipes every record, which takes
  // as long as decoding the rich data.
  Listing listing(const ListingQuery& query) && override;
  WipedVector<WipedString> titles(bool trash) && override;

 private:
  kess_vault* vault_;  // null once closed
  // Made from the records as they are; follows every change to them.
  mutable std::unique_ptr<LiveTitles> titles_;
};

// |vault| as a LibraryVault; closed, should that fail.
std::unique_ptr<Vault> own_library_vault(kess_vault* vault);

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_LIBRARY_VAULT_H_
