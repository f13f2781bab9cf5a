#include "vault/entry_finder.h"

#include <string.h>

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

// The lookup over the basic records. Every full record it reads goes
// through one box; the trash mark of each is kept, not the record.
class BasicFinder {
 public:
  explicit BasicFinder(const Vault& vault) : vault_(vault) {
    check_status(
        vault.get_entries_basic(basics_.out_entries(), basics_.out_count()),
        "listing the entries");
    std::unordered_set<std::string_view> seen;
    seen.reserve(basics_.size());
    names_.reserve(basics_.size());
    for (const kess_entry_basic& basic : basics_) {
      std::string_view id = text_of(basic.id);
      std::string_view title = text_of(basic.title);
      distinct_ = distinct_ && seen.insert(id).second;
      // A basic record cuts a title that fills its field, and a cut title
      // could miss a title step that the whole one answers.
      titles_whole_ = titles_whole_ && title.size() < KESS_TITLE_SIZE - 1;
      names_.push_back({id, title});
    }
    box_ = new_entry();
  }

  // Whether the basic records answer for |given|: each id names one slot,
  // no title is cut, and |given| is not so long that it could be the whole
  // of an id that its basic record cuts (that id's first bytes end the
  // field).
  bool answers_for(const std::string& given) const {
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
  size_t find(const std::string& given, bool trash) {
    try {
      return resolve_named(names_, given,
                           [&](size_t i) { return trashed(i) == trash; });
    } catch (const Failure& failure) {
      if (failure.exit_code() != kExitNotFound) {
        throw;
      }
      size_t elsewhere = 0;
      try {
        elsewhere = resolve_named(
            names_, given, [&](size_t i) { return trashed(i) != trash; });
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
  const kess_entry& fetch(size_t i) {
    kess_status status = vault_.get_entry(basics_[i].id, box_.get());
    if (status == KESS_ERR_NOT_FOUND) {
      throw WholeListNeeded{};
    }
    check_status(status, "reading an entry");
    return *box_;
  }

 private:
  bool trashed(size_t i) {
    auto known = trashed_.find(i);
    if (known != trashed_.end()) {
      return known->second;
    }
    bool in = in_trash(fetch(i));
    trashed_.emplace(i, in);
    return in;
  }

  const Vault& vault_;
  BasicEntryList basics_;
  std::vector<NamedEntry> names_;  // views into basics_
  bool distinct_ = true;
  bool titles_whole_ = true;
  EntryBox box_;
  std::unordered_map<size_t, bool> trashed_;
};

EntryBox copy_of(const kess_entry& entry) {
  EntryBox box = new_entry();
  memcpy(box.get(), &entry, sizeof(kess_entry));
  return box;
}

EntryBox find(const Vault& vault, const std::string& given, bool trash,
              const std::string* changed_path) {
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
    BasicFinder finder(vault);
    if (finder.answers_for(given)) {
      // Distinct basic ids are distinct full ids: no other record shares
      // the id of the one found.
      return copy_of(finder.fetch(finder.find(given, trash)));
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

EntryBox find_entry(const Vault& vault, const std::string& given, bool trash) {
  return find(vault, given, trash, nullptr);
}

EntryBox find_entry_to_change(const Vault& vault, const std::string& given,
                              bool trash, const std::string& path) {
  return find(vault, given, trash, &path);
}

}  // namespace kess_cli
