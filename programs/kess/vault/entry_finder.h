// Finding the entry that a command line names without a copy of every full
// record: the ids and titles come from the basic records, and a full record
// is fetched only for an entry that a lookup step finds, whose trash mark
// decides whether it counts, and for the entry found.
#ifndef KESS_PROGRAMS_KESS_ENTRY_FINDER_H_
#define KESS_PROGRAMS_KESS_ENTRY_FINDER_H_

#include "kessarin.h"

#include <stddef.h>

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "entries/entry_lookup.h"
#include "secrets/secret.h"
#include "secrets/wiped.h"
#include "vault/vault.h"

namespace kess_cli {

// The entry |given| names, by the rules of find_listed_entry (trash.h): the
// same entry, the same refusals and messages. A copy that the caller may
// change and store with Vault::update_entry.
//
// A vault whose ids do not name one slot each (an id twice, an id that fills
// its field) is looked up in the library's copy of every record, as before:
// a full record fetched by such an id could be another slot's.
EntryBox find_entry(const Vault& vault, const std::string& given, bool trash);

// find_entry for a command that changes the entry it finds in the vault
// file |path|: refused as refuse_shared_ids refuses when another record
// holds its id.
EntryBox find_entry_to_change(const Vault& vault, const std::string& given,
                              bool trash, const std::string& path);

// The ids and titles of every slot, from the basic records, for lookups by
// find_entry's rules; the trash mark of an entry is read from its full record
// when a lookup step first finds it, and kept. It stands for the vault as it
// was when made: whoever keeps one across lookups makes it again after any
// change to the vault.
class EntryIndex {
 public:
  explicit EntryIndex(const Vault& vault);
  ~EntryIndex();
  EntryIndex(const EntryIndex&) = delete;
  EntryIndex& operator=(const EntryIndex&) = delete;

  bool answers_for(const std::string& given) const;
  // What a change that the vault took does to the index, as LiveTitles
  // follows one; false where the index is to be made again.
  bool added(const kess_entry& entry);
  bool updated(const kess_entry& entry);
  bool deleted(std::string_view id);
  // The slot |given| names; Failure as find_listed_entry fails.
  size_t find_slot(const std::string& given, bool trash);
  const kess_entry& fetch(size_t slot);

 private:
  bool trashed(size_t slot);
  std::optional<size_t> slot_holding(std::string_view id) const;
  // names_ made again: a change may have moved the slots' strings.
  void name_slots();

  struct Slot {
    WipedString id;
    WipedString title;
  };
  const Vault& vault_;
  WipedVector<Slot> slots_;
  std::vector<NamedEntry> names_;  // views into slots_
  bool distinct_ = true;
  bool titles_whole_ = true;
  EntryBox box_;
  std::unordered_map<size_t, bool> trashed_;
};

// find_entry, or find_entry_to_change when |changed_path| is given, with
// |index| made from |vault| as it is now.
EntryBox find_entry_indexed(const Vault& vault, EntryIndex& index,
                            const std::string& given, bool trash,
                            const std::string* changed_path);

// The titles of the live entries, for the commands that refuse a second
// entry of a title: two live entries of one title make every later lookup
// by that title ambiguous. The titles come from the basic records; a full
// record is fetched only for an entry whose title answers, for its trash
// mark and for the whole of a title that its basic record cuts. Where ids
// do not name one slot each, that record is read from the library's copy of
// every record, made for the one lookup that needs it.
//
// Only each slot's id and title are kept, as its basic record has them, so
// that a holder that keeps the titles across changes (the agent) keeps a
// few hundred bytes per entry and can follow a change without reading
// every basic record again.
class LiveTitles {
 public:
  explicit LiveTitles(const Vault& vault);

  // The live entries titled |title|, byte for byte, leaving out the entry
  // whose id is |except|.
  std::vector<TitleHolder> holding(std::string_view title,
                                   std::string_view except = {});
  // How many records the vault holds.
  size_t size() const { return slots_.size(); }

  // What a change that the vault took does to its slots, as the library
  // makes it: an add appends, an update rewrites the slot of its id, a
  // delete moves the last slot into the one it frees. False where the
  // slots cannot follow (an id that several slots hold): the caller makes
  // the titles again.
  bool added(const kess_entry& entry);
  bool updated(const kess_entry& entry);
  bool deleted(std::string_view id);

 private:
  // A slot's id and title up to their NULs, cut as the basic record cuts
  // them: each field ends in a NUL.
  struct Slot {
    char id[KESS_ID_SIZE];
    char title[KESS_TITLE_SIZE];
  };
  static Slot slot_of(std::string_view id, std::string_view title);
  const kess_entry& record_of(size_t slot, std::optional<EntryList>& whole);
  std::string_view title_of(size_t slot) const;
  // The one slot whose id is |id| as a basic record holds it, or none.
  std::optional<size_t> only_slot(std::string_view id) const;
  // Puts |slot| into the lookup tables, or takes it out.
  void enter(size_t slot);
  void leave(size_t slot);

  const Vault& vault_;
  WipedVector<Slot> slots_;
  // The slots by (title, slot), but for those in cut_.
  std::vector<size_t> sorted_;
  // The slots whose basic title fills its field and so may be cut, in
  // slot order.
  std::vector<size_t> cut_;
  EntryBox box_;
};

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_ENTRY_FINDER_H_
