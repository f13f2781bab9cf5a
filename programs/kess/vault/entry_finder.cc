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

// A text field of a full record as its basic record holds it: cut to leave
// room for a NUL.
template <size_t N>
std::string_view basic_text(const char (&field)[N]) {
  return text_of(field).substr(0, N - 1);
}

// A title as a basic record holds it that may be the cut start of a longer
// one.
bool may_be_cut(std::string_view basic_title) {
  return basic_title.size() >= KESS_TITLE_SIZE - 1;
}

}  // namespace

// The ids and titles are copied out of the basic records, which are let go
// at once: a holder that keeps the index keeps a few bytes per entry, not
// the basic records.
EntryIndex::EntryIndex(const Vault& vault) : vault_(vault) {
  BasicEntryList basics;
  check_status(
      vault.get_entries_basic(basics.out_entries(), basics.out_count()),
      "listing the entries");
  std::unordered_set<std::string_view> seen;
  seen.reserve(basics.size());
  slots_.reserve(basics.size());
  for (const kess_entry_basic& basic : basics) {
    std::string_view id = text_of(basic.id);
    distinct_ = distinct_ && seen.insert(id).second;
    slots_.push_back({WipedString(id), WipedString(text_of(basic.title))});
  }
  name_slots();
  box_ = new_entry();
}

void EntryIndex::name_slots() {
  names_.clear();
  names_.reserve(slots_.size());
  // A basic record cuts a title that fills its field, and a cut title
  // could miss a title step that the whole one answers.
  titles_whole_ = true;
  for (const Slot& slot : slots_) {
    names_.push_back({slot.id, slot.title});
    titles_whole_ = titles_whole_ && !may_be_cut(slot.title);
  }
}

std::optional<size_t> EntryIndex::slot_holding(std::string_view id) const {
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (std::string_view(slots_[i].id) == id) {
      return i;
    }
  }
  return std::nullopt;
}

bool EntryIndex::added(const kess_entry& entry) {
  std::string_view id = basic_text(entry.id);
  if (!distinct_ || slot_holding(id)) {
    return false;
  }
  slots_.push_back({WipedString(id), WipedString(basic_text(entry.title))});
  name_slots();
  return true;
}

bool EntryIndex::updated(const kess_entry& entry) {
  std::optional<size_t> slot = slot_holding(basic_text(entry.id));
  if (!distinct_ || !slot) {
    return false;
  }
  slots_[*slot].title = WipedString(basic_text(entry.title));
  trashed_.erase(*slot);
  name_slots();
  return true;
}

bool EntryIndex::deleted(std::string_view id) {
  std::optional<size_t> slot = slot_holding(id.substr(0, KESS_ID_SIZE - 1));
  if (!distinct_ || !slot) {
    return false;
  }
  size_t last = slots_.size() - 1;
  trashed_.erase(*slot);
  if (*slot != last) {
    slots_[*slot] = std::move(slots_[last]);
    auto known = trashed_.find(last);
    if (known != trashed_.end()) {
      trashed_.emplace(*slot, known->second);
      trashed_.erase(known);
    }
  }
  slots_.pop_back();
  name_slots();
  return true;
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

LiveTitles::LiveTitles(const Vault& vault) : vault_(vault) {
  {
    BasicEntryList basics;
    check_status(
        vault.get_entries_basic(basics.out_entries(), basics.out_count()),
        "listing the entries");
    slots_.reserve(basics.size());
    for (const kess_entry_basic& basic : basics) {
      slots_.push_back(slot_of(text_of(basic.id), text_of(basic.title)));
    }
  }
  sorted_.reserve(slots_.size());
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (may_be_cut(title_of(i))) {
      cut_.push_back(i);
    } else {
      sorted_.push_back(i);
    }
  }
  std::sort(sorted_.begin(), sorted_.end(), [this](size_t a, size_t b) {
    return std::make_pair(title_of(a), a) < std::make_pair(title_of(b), b);
  });
  box_ = new_entry();
}

LiveTitles::Slot LiveTitles::slot_of(std::string_view id,
                                     std::string_view title) {
  Slot slot{};
  memcpy(slot.id, id.data(), std::min(id.size(), sizeof slot.id - 1));
  memcpy(slot.title, title.data(),
         std::min(title.size(), sizeof slot.title - 1));
  return slot;
}

std::string_view LiveTitles::title_of(size_t slot) const {
  return text_of(slots_[slot].title);
}

std::optional<size_t> LiveTitles::only_slot(std::string_view id) const {
  std::string_view basic_id = id.substr(0, KESS_ID_SIZE - 1);
  std::optional<size_t> found;
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (text_of(slots_[i].id) == basic_id) {
      if (found) {
        return std::nullopt;
      }
      found = i;
    }
  }
  return found;
}

void LiveTitles::enter(size_t slot) {
  if (may_be_cut(title_of(slot))) {
    cut_.insert(std::lower_bound(cut_.begin(), cut_.end(), slot), slot);
    return;
  }
  auto key = std::make_pair(title_of(slot), slot);
  sorted_.insert(std::lower_bound(sorted_.begin(), sorted_.end(), key,
                                  [this](size_t a, const auto& b) {
                                    return std::make_pair(title_of(a), a) < b;
                                  }),
                 slot);
}

void LiveTitles::leave(size_t slot) {
  if (may_be_cut(title_of(slot))) {
    cut_.erase(std::lower_bound(cut_.begin(), cut_.end(), slot));
    return;
  }
  auto key = std::make_pair(title_of(slot), slot);
  sorted_.erase(std::lower_bound(sorted_.begin(), sorted_.end(), key,
                                 [this](size_t a, const auto& b) {
                                   return std::make_pair(title_of(a), a) < b;
                                 }));
}

bool LiveTitles::added(const kess_entry& entry) {
  slots_.push_back(slot_of(text_of(entry.id), text_of(entry.title)));
  enter(slots_.size() - 1);
  return true;
}

bool LiveTitles::updated(const kess_entry& entry) {
  std::optional<size_t> slot = only_slot(text_of(entry.id));
  if (!slot) {
    return false;
  }
  leave(*slot);
  slots_[*slot] = slot_of(text_of(entry.id), text_of(entry.title));
  enter(*slot);
  return true;
}

bool LiveTitles::deleted(std::string_view id) {
  std::optional<size_t> slot = only_slot(id);
  if (!slot) {
    return false;
  }
  size_t last = slots_.size() - 1;
  leave(*slot);
  if (*slot != last) {
    leave(last);
    slots_[*slot] = slots_[last];
    enter(*slot);
  }
  slots_.pop_back();
  return true;
}

std::vector<TitleHolder> LiveTitles::holding(std::string_view title,
                                             std::string_view except) {
  std::vector<size_t> slots;
  auto first = std::lower_bound(
      sorted_.begin(), sorted_.end(), title,
      [this](size_t slot, std::string_view t) { return title_of(slot) < t; });
  for (auto it = first; it != sorted_.end() && title_of(*it) == title; ++it) {
    slots.push_back(*it);
  }
  for (size_t slot : cut_) {
    if (title.starts_with(title_of(slot))) {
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

// The full record of |slot|: fetched by its id where that id names this
// slot alone, else taken from |whole|, the copy of every record, made when
// first needed (an id that several slots show fetches only the first of
// them, and one that its basic record cuts fetches none or another's).
const kess_entry& LiveTitles::record_of(size_t slot,
                                        std::optional<EntryList>& whole) {
  if (!whole && only_slot(text_of(slots_[slot].id)) == slot) {
    kess_status status = vault_.get_entry(slots_[slot].id, box_.get());
    if (status == KESS_OK && text_of(box_->id) == text_of(slots_[slot].id)) {
      return *box_;
    }
    if (status != KESS_OK && status != KESS_ERR_NOT_FOUND) {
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
