#include "vault/library_vault.h"

#include <utility>

#include "vault/entry_finder.h"
#include "vault/listing.h"
#include "vault/vault_access.h"

namespace kess_cli {

LibraryVault::~LibraryVault() {
  if (vault_ != nullptr) {
    kess_vault_close(vault_);
  }
}

kess_status LibraryVault::get_entries_basic(kess_entry_basic** entries,
                                            size_t* count) const {
  return kess_vault_get_entries_basic(vault_, entries, count);
}

kess_status LibraryVault::get_entry(const char* id, kess_entry* out) const {
  return kess_vault_get_entry(vault_, id, out);
}

kess_status LibraryVault::get_entries(kess_entry** entries,
                                      size_t* count) const {
  return kess_vault_get_entries(vault_, entries, count);
}

kess_status LibraryVault::add_entry(const kess_entry& entry) {
  return kess_vault_add_entry(vault_, &entry);
}

kess_status LibraryVault::update_entry(const kess_entry& entry) {
  return kess_vault_update_entry(vault_, &entry);
}

kess_status LibraryVault::delete_entry(const char* id) {
  return kess_vault_delete_entry(vault_, id);
}

kess_status LibraryVault::save(const std::string& path) const {
  return kess_vault_save(vault_, path.c_str());
}

EntryBox LibraryVault::find(const std::string& given, bool trash) const {
  return find_entry(vault_, given, trash);
}

EntryBox LibraryVault::find_to_change(const std::string& given, bool trash,
                                      const std::string& path) const {
  return find_entry_to_change(vault_, given, trash, path);
}

Listing LibraryVault::listing(const ListingQuery& query) && {
  return read_listing(VaultHandle(std::exchange(vault_, nullptr)), query);
}

}  // namespace kess_cli
