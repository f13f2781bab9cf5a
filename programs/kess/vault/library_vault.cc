/*
 * Passes each record call on to the library's handle and runs lookups and listings over those same
 * calls. The first title lookup builds a title table, which successful changes then update, or
 * drop when it cannot follow, so that the next lookup builds it afresh. Listing closes the handle
 * partway, so no record call may follow it.
 */
#include "vault/library_vault.h"

#include <string.h>

#include <string_view>
#include <utility>

#include "cli/errors.h"
#include "vault/entry_finder.h"
#include "vault/listing.h"

namespace kess_cli {

// Owns the handle from the call on: if the allocation throws, no destructor exists to close it, so
// it is closed here before the exception goes on.
std::unique_ptr<Vault> own_library_vault(kess_vault* vault) {
  try {
    return std::make_unique<LibraryVault>(vault);
  } catch (...) {
    kess_vault_close(vault);
    throw;
  }
}

LibraryVault::LibraryVault(kess_vault* vault) : vault_(vault) {}

LibraryVault::~LibraryVault() {
  titles_.reset();
  // Null when listing has already closed the vault.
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

// A change the library refused changed nothing; one it took, the titles
// follow where they can.
kess_status LibraryVault::add_entry(const kess_entry& entry) {
  kess_status status = kess_vault_add_entry(vault_, &entry);
  if (status == KESS_OK && titles_ && !titles_->added(entry)) {
    titles_.reset();
  }
  return status;
}

kess_status LibraryVault::update_entry(const kess_entry& entry) {
  kess_status status = kess_vault_update_entry(vault_, &entry);
  if (status == KESS_OK && titles_ && !titles_->updated(entry)) {
    titles_.reset();
  }
  return status;
}

kess_status LibraryVault::delete_entry(const char* id) {
  kess_status status = kess_vault_delete_entry(vault_, id);
  // The scan for the NUL stops at KESS_ID_SIZE, so an id that fills its field is not read past its
  // end.
  if (status == KESS_OK && titles_ &&
      !titles_->deleted(std::string_view(id, strnlen(id, KESS_ID_SIZE)))) {
    titles_.reset();
  }
  return status;
}

size_t LibraryVault::entry_count() const {
  // The table has one slot per record, so its size saves copying every basic record.
  if (titles_) {
    return titles_->size();
  }
  BasicEntryList basics;
  check_status(kess_vault_get_entries_basic(vault_, basics.out_entries(),
                                            basics.out_count()),
               "counting the entries");
  return basics.size();
}

kess_status LibraryVault::save(const std::string& path) const {
  return kess_vault_save(vault_, path.c_str());
}

EntryBox LibraryVault::find(const std::string& given, bool trash) const {
  return find_entry(*this, given, trash);
}

EntryBox LibraryVault::find_to_change(const std::string& given, bool trash,
                                      const std::string& path) const {
  return find_entry_to_change(*this, given, trash, path);
}

std::vector<TitleHolder> LibraryVault::title_holders(
    std::string_view title, std::string_view except) const {
  if (!titles_) {
    titles_ = std::make_unique<LiveTitles>(*this);
  }
  return titles_->holding(title, except);
}

Listing LibraryVault::listing(const ListingQuery& query) && {
  titles_.reset();
  return build_listing(*this, query, [this] {
    // Runs on another thread, joined before build_listing returns or throws. Nulling vault_ keeps
    // the destructor from closing twice; if reading throws first, vault_ is still set and the
    // destructor closes it.
    kess_vault_close(std::exchange(vault_, nullptr));
  });
}

WipedVector<WipedString> LibraryVault::titles(bool trash) && {
  // Unlike listing, this leaves the handle open for the destructor to close.
  titles_.reset();
  return read_titles(*this, trash);
}

}  // namespace kess_cli
