/*
 * Lists a vault's ids up front and serves each record by slot, fetching it by id until an id
 * proves unusable, after which one full copy answers for the rest of the reader's life.
 */
#include "vault/record_reader.h"

#include <string.h>

#include <string_view>
#include <unordered_set>

#include "cli/errors.h"
#include "entries/entry_fields.h"
#include "vault/vault_access.h"

namespace kess_cli {

RecordReader::RecordReader(const Vault& vault) : vault_(vault) {
  BasicEntryList basics;
  check_status(
      vault.get_entries_basic(basics.out_entries(), basics.out_count()),
      "listing the entries");
  count_ = basics.size();
  // The views point into basics, so the set is good only while that list lives.
  std::unordered_set<std::string_view> seen;
  seen.reserve(count_);
  for (const kess_entry_basic& basic : basics) {
    if (!seen.insert(text_of(basic.id)).second) {
      read_whole();
      return;
    }
  }
  ids_.reserve(count_);
  for (const kess_entry_basic& basic : basics) {
    Id& id = ids_.emplace_back();
    memcpy(id.data(), basic.id, sizeof basic.id);  // NUL-terminated
  }
  buffer_ = new_entry();
}

const kess_entry& RecordReader::operator[](size_t i) {
  if (!whole_read_) {
    kess_status status = vault_.get_entry(ids_[i].data(), buffer_.get());
    if (status == KESS_OK) {
      return *buffer_;
    }
    if (status != KESS_ERR_NOT_FOUND) {
      check_status(status, "reading an entry");
    }
    read_whole();
  }
  return whole_[i];
}

void RecordReader::read_whole() {
  ids_ = WipedVector<Id>();
  buffer_.reset();
  whole_ = list_entries(vault_);
  whole_read_ = true;
  // Slots run up to count_, taken from the basic list, so a full copy of another length would drop
  // records or be indexed past its end.
  if (whole_.size() != count_) {
    throw Failure(kExitInternal,
                  "internal error: the vault changed while it was listed");
  }
}

}  // namespace kess_cli
