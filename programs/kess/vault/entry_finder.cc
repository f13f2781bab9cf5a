#include "vault/entry_finder.h"

#include <string.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cli/errors.h"
#include "entries/entry_fields.h"
#include "entries/entry_lookup.h"
#include "rich/rich_entry.h"
#include "vault/trash.h"
#include "vault/vault_access.h"

namespace kess_cli {
namespace {

// Thrown where the basic records cannot stand for their slots.
struct WholeListNeeded {};

// The ids and titles of every slot, copied out of the basic records, which
// are let go on return.
WipedVector<SlotNames> slot_names(const Vault& vault) {
  BasicEntryList basics;
  check_status(
      vault.get_entries_basic(basics.out_entries(), basics.out_count()),
      "listing the entries");
  WipedVector<SlotNames> slots;
  slots.reserve(basics.size());
  for (const kess_entry_basic& basic : basics) {
    slots.push_back(
        {WipedString(text_of(basic.id)), WipedString(text_of(basic.title))});
  }
  return slots;
}

// Whether no two slots show the same basic id: then the full record that
// an id fetches is that slot's own, or, for an id that its basic record
// cuts, nothing.
bool ids_distinct(const WipedVector<SlotNames>& slots) {
  std::unordered_set<std::string_view> seen;
  seen.reserve(slots.size());
  for (const SlotNames& slot : slots) {
    if (!seen.insert(slot.id).second) {
      return false;
    }
  }
  return true;
}

}  // namespace

EntryIndex::EntryIndex(const Vault& vault)
    : vault_(vault), slots_(slot_names(vault)) {
  distinct_ = ids_distinct(slots_);
  names_.reserve(slots_.size());
  for (const SlotNames& slot : slots_) {
    // A basic record cuts a title that fills its field, and a cut title
    // could miss a title step that the whole one answers.
    titles_whole_ = titles_whole_ && slot.title.size() < KESS_TITLE_SIZE - 1;
    names_.push_back({slot.id, slot.title});
  }
  box_ = new_entry();
}

EntryIndex::~EntryIndex() = default;

// Whether the basic records answer for |given|: each id names one slot, no
// title is cut, and |given| is not so long that it could be the whole of an
// id that its basic record cuts (that id's first bytes end the field).
bool EntryIndex::answers_for(const std::string& given) const {
  if (!distinct_ || !titles_whole_) {
    return false;
  }
  if (given.size() < KESS_ID_SIZE) {
    return true;
  }
  std::string_view head(given.data(), KESS_ID_SIZE - 1);
  for (const NamedEntry& name : names_) {
    if (name.id == head) {
      return false;
    }
  }
  return true;
}

// find_listed_entry's rules and messages, slot by slot.
size_t EntryIndex::find_slot(const std::string& given, bool trash) {
  try {
    return resolve_named(names_, given,
                         [&](size_t i) { return trashed(i) == trash; });
  } catch (const Failure& failure) {
    if (failure.exit_code() != kExitNotFound) {
      throw;
    }
    size_t elsewhere = 0;
    try {
      elsewhere = resolve_named(names_, given,
                                [&](size_t i) { return trashed(i) != trash; });
    } catch (const Failure&) {
      throw failure;
    }
    const kess_entry& entry = fetch(elsewhere);
    if (trash) {
      throw Failure(kExitNotFound,
                    "entry " + entry_name(entry) + " is not in the trash");
    }
    throw Failure(kExitNotFound,
                  "entry " + entry_name(entry) +
                      " is in the trash; kess restore brings it back, and "
                      "--trash finds it where it is");
  }
}

// The full record of slot |i|, valid until the next fetch.
const kess_entry& EntryIndex::fetch(size_t i) {
  kess_status status = vault_.get_entry(slots_[i].id.c_str(), box_.get());
  if (status == KESS_ERR_NOT_FOUND) {
    throw WholeListNeeded{};
  }
  check_status(status, "reading an entry");
  return *box_;
}

bool EntryIndex::trashed(size_t i) {
  auto known = trashed_.find(i);
  if (known != trashed_.end()) {
    return known->second;
  }
  bool in = in_trash(fetch(i));
  trashed_.emplace(i, in);
  return in;
}

namespace {

EntryBox copy_of(const kess_entry& entry) {
  EntryBox box = new_entry();
  memcpy(box.get(), &entry, sizeof(kess_entry));
  return box;
}

EntryBox find(const Vault& vault, EntryIndex* kept, const std::string& given,
              bool trash, const std::string* changed_path) {
  // An exact id decides first, and the library's record for an id is the
  // first that holds it: when that one is on the side asked for, no other
  // answers before it. A change must still learn whether another record
  // shares the id, which only the basic records tell.
  if (changed_path == nullptr && !given.empty()) {
    EntryBox box = new_entry();
    if (vault.get_entry(given.c_str(), box.get()) == KESS_OK &&
        text_of(box->id) == given && in_trash(*box) == trash) {
      return box;
    }
  }
  try {
    std::optional<EntryIndex> own;
    EntryIndex& index = kept != nullptr ? *kept : own.emplace(vault);
    if (index.answers_for(given)) {
      // Distinct basic ids are distinct full ids: no other record shares
      // the id of the one found.
      return copy_of(index.fetch(index.find_slot(given, trash)));
    }
  } catch (const WholeListNeeded&) {
  }
  EntryList all = list_entries(vault);
  const kess_entry& found = find_listed_entry(all, given, trash);
  if (changed_path != nullptr) {
    refuse_shared_ids(all, {&found}, *changed_path);
  }
  return copy_of(found);
}

}  // namespace

LiveTitles::LiveTitles(const Vault& vault)
    : vault_(vault), slots_(slot_names(vault)) {
  distinct_ = ids_distinct(slots_);
  sorted_.reserve(slots_.size());
  for (size_t i = 0; i < slots_.size(); ++i) {
    std::string_view title = slots_[i].title;
    if (title.size() >= KESS_TITLE_SIZE - 1) {
      cut_.push_back(i);
    } else {
      sorted_.emplace_back(title, i);
    }
  }
  std::sort(sorted_.begin(), sorted_.end());
  box_ = new_entry();
}

// The full record of |slot|: fetched by its id where that names the slot,
// else taken from |whole|, the copy of every record, made when first needed.
const kess_entry& LiveTitles::record_of(size_t slot,
                                        std::optional<EntryList>& whole) {
  if (!whole && distinct_) {
    kess_status status = vault_.get_entry(slots_[slot].id.c_str(), box_.get());
    if (status == KESS_OK) {
      return *box_;
    }
    if (status != KESS_ERR_NOT_FOUND) {
      check_status(status, "reading an entry");
    }
  }
  if (!whole) {
    whole = list_entries(vault_);
  }
  if (slot >= whole->size()) {
    throw Failure(kExitInternal,
                  "internal error: the vault changed while it was read");
  }
  return (*whole)[slot];
}

std::vector<TitleHolder> LiveTitles::holding(std::string_view title,
                                             std::string_view except) {
  std::vector<size_t> slots;
  auto first = std::lower_bound(sorted_.begin(), sorted_.end(),
                                std::make_pair(title, size_t{0}));
  for (auto it = first; it != sorted_.end() && it->first == title; ++it) {
    slots.push_back(it->second);
  }
  for (size_t slot : cut_) {
    if (title.starts_with(slots_[slot].title)) {
      slots.push_back(slot);
    }
  }
  std::optional<EntryList> whole;
  std::vector<TitleHolder> holders;
  for (size_t slot : slots) {
    const kess_entry& entry = record_of(slot, whole);
    if (text_of(entry.id) == except) {
      continue;
    }
    if (text_of(entry.title) == title && !in_trash(entry)) {
      holders.push_back({std::string(text_of(entry.id)), entry_name(entry)});
    }
  }
  return holders;
}

EntryBox find_entry(const Vault& vault, const std::string& given, bool trash) {
  return find(vault, nullptr, given, trash, nullptr);
}

EntryBox find_entry_to_change(const Vault& vault, const std::string& given,
                              bool trash, const std::string& path) {
  return find(vault, nullptr, given, trash, &path);
}

EntryBox find_entry_indexed(const Vault& vault, EntryIndex& index,
                            const std::string& given, bool trash,
                            const std::string* changed_path) {
  return find(vault, &index, given, trash, changed_path);
}

}  // namespace kess_cli
