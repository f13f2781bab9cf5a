#include "listing.h"

#include <string.h>

#include <string_view>
#include <unordered_set>

#include "entry_fields.h"
#include "errors.h"
#include "render.h"
#include "rich_entry.h"
#include "secret.h"
#include "vault_access.h"

namespace kess_cli {
namespace {

// The records of a vault, one at a time, in slot order. The ids and the
// order come from the basic records; each full record is then fetched by
// its id into one wiped buffer, so that at most one full record is copied
// at a time.
//
// A vault read from a file may hold an id twice, and a basic record cuts an
// id that fills its field: such ids do not name their own slot. Twice the
// same basic id, or an id that finds nothing, makes the reader take the
// library's copy of every full record instead, whose slot i is record i.
class RecordReader {
 public:
  explicit RecordReader(const kess_vault* vault) : vault_(vault) {
    check_status(kess_vault_get_entries_basic(vault, basics_.out_entries(),
                                              basics_.out_count()),
                 "listing the entries");
    count_ = basics_.size();
    std::unordered_set<std::string_view> ids;
    ids.reserve(count_);
    for (const kess_entry_basic& basic : basics_) {
      if (!ids.insert(text_of(basic.id)).second) {
        read_whole();
        return;
      }
    }
    buffer_ = new_entry();
  }

  size_t size() const { return count_; }

  // The record of slot |i|, valid until the next call.
  const kess_entry& operator[](size_t i) {
    if (!whole_read_) {
      kess_status status =
          kess_vault_get_entry(vault_, basics_[i].id, buffer_.get());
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

 private:
  void read_whole() {
    basics_ = BasicEntryList();
    buffer_.reset();
    whole_ = list_entries(vault_);
    whole_read_ = true;
    if (whole_.size() != count_) {
      throw Failure(kExitInternal,
                    "internal error: the vault changed while it was listed");
    }
  }

  const kess_vault* vault_;
  size_t count_ = 0;
  BasicEntryList basics_;
  EntryBox buffer_;
  bool whole_read_ = false;
  EntryList whole_;
};

WipedString text_copy(std::string_view text) {
  return WipedString(text.begin(), text.end());
}

}  // namespace

Listing read_listing(const kess_vault* vault, const RecordTest& match) {
  RecordReader records(vault);
  Listing listing;
  listing.reserve(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    const kess_entry& entry = records[i];
    ListedEntry& row = listing.emplace_back();
    row.id = text_copy(text_of(entry.id));
    row.title = text_copy(text_of(entry.title));
    row.username = text_copy(text_of(entry.username));
    row.url = text_copy(text_of(entry.url));
    row.created = entry.created;
    row.modified = entry.modified;
    // An area that does not begin with kess's magic is all zero or another
    // program's: either way it holds nothing a listing shows, and most
    // areas are all zero, which only reading all of one would tell.
    if (memcmp(entry.extension_b, kRichMagic, sizeof kRichMagic) == 0) {
      RichBox rich = read_rich(entry);
      row.tags = std::move(rich->tags);
      row.trashed = rich->trashed;
    }
    row.matched = match && match(entry);
  }
  return listing;
}

ListedRefs refs_of(const Listing& listing) {
  ListedRefs refs;
  refs.reserve(listing.size());
  for (const ListedEntry& row : listing) {
    refs.push_back(&row);
  }
  return refs;
}

size_t short_id_length(const Listing& listing) {
  std::vector<std::string_view> ids;
  ids.reserve(listing.size());
  for (const ListedEntry& row : listing) {
    ids.emplace_back(row.id);
  }
  return short_id_length(std::move(ids));
}

}  // namespace kess_cli
