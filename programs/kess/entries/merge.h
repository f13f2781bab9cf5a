// Merging two vaults by entry id, with or without the version both came
// from. Pure: it reads records and decides; opening, saving and printing are
// the caller's.
//
// The rules, for each id:
//  - on one side only: kept, unless a base is given that holds the id and
//    the side that kept it did not change it (then the other side deleted
//    it, and it goes);
//  - on both sides, byte-identical: kept;
//  - on both sides, different: with a base where one side is unchanged, the
//    changed side's record; otherwise the two are merged field by field
//    (entries/field_merge.h): fields changed on one side only are taken from
//    it, and where a field changed on both sides (or, without a base, any
//    field differs) the record with the newer `modified` wins (equal times:
//    the one whose bytes compare greater) and the other is kept in the
//    entry's history. Asked for copies, or where the records cannot be
//    merged field by field, the winner stays whole and the other is kept
//    as a conflict copy;
//  - deleted on one side and changed on the other: the changed record is
//    kept, and reported.
//
// A conflict copy is the losing record with a new id and the title
// "<title> (conflict copy YYYY-MM-DD)", the date being the loser's
// `modified` in UTC; every other byte, times and extension areas included,
// is the loser's. Its id is a version-8 UUID drawn from a SHA-256 of the
// loser's id, title, username, url and times, so merging the same versions
// again, in either direction or on another machine, names the same copy: a
// copy already present byte for byte is not added twice. The password and
// the notes are left out of that hash, since the id is shown in listings.
//
// Order of the result: the vault's entries in the vault's order (a record
// replaced by the other side's keeps its place), then the entries that
// only the other side brings, in its order, then the new conflict copies,
// ordered by the id of the entry they are a copy of.
#ifndef KESS_PROGRAMS_KESS_MERGE_H_
#define KESS_PROGRAMS_KESS_MERGE_H_

#include "kessarin.h"

#include <stdint.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "entries/entry_refs.h"
#include "entries/field_merge.h"
#include "secrets/secret.h"

namespace kess_cli {

enum class MergeSide { kVault, kOther };

enum class MergeAction {
  kAdded,     // brought in from the other side
  kUpdated,   // the vault's record replaced by the other side's
  kDeleted,   // removed from the vault: the other side deleted it
  kMerged,    // changed on both sides in different fields: merged
  kConflict,  // a field changed on both sides: one wins, the other is kept
              // in the history or, with copy_id, as a copy
  kKept,      // deleted on one side, changed on the other: kept
};

struct MergeChange {
  MergeAction action = MergeAction::kAdded;
  std::string id;
  std::string title;
  // kConflict, kMerged: the side whose record won. kKept: the side that
  // deleted it.
  MergeSide side = MergeSide::kOther;
  // kConflict with a copy only: the copy of the losing record.
  std::string copy_id;
  std::string copy_title;
  bool copy_added = false;  // false: an identical copy was already there
};

// The change |action| of |entry|, as merge reports it; |side| as above.
MergeChange merge_change(MergeAction action, const kess_entry& entry,
                         MergeSide side);

struct MergeResult {
  // The merged vault, in order. Points into the inputs and into |copies|.
  EntryRefs entries;
  std::vector<EntryBox> copies;  // and the records merged field by field
  std::vector<MergeChange> changes;
  // Whether |entries| differs from the vault's own list, order included.
  bool changes_vault = false;
};

// The names of the three inputs, for messages ("vault.kess").
struct MergeNames {
  std::string vault;
  std::string other;
  std::string base;
};

// Merges |other| into |vault| as the comment at the top says; |base| is
// null when there is no base; |copies|: every conflict keeps its loser as a
// copy. Refuses (kExitDuplicate) an input that holds one id twice, and
// (kExitTooLong) a result over a vault file's limit.
MergeResult merge_entries(const EntryRefs& vault, const EntryRefs& other,
                          const EntryRefs* base, const MergeNames& names,
                          bool copies = false);

// The building blocks of those rules, for a merge that reads its records
// one at a time (vault/merge_in_place.h) and must decide exactly as
// merge_entries does.
bool same_record(const kess_entry& a, const kess_entry& b);
// Whether |a| wins a conflict against |b|: the newer `modified`, and for
// equal times the greater bytes, so both directions pick the same record.
bool wins_conflict(const kess_entry& a, const kess_entry& b);
// The id of the conflict copy of |loser| at |attempt| (0 first; the next
// when an entry with other content holds it already).
std::string conflict_copy_id(const kess_entry& loser, uint32_t attempt);
// Copies tried for one loser before giving up.
inline constexpr uint32_t kMaxConflictCopyAttempts = 1000;
// The conflict copy of |loser| for |change|: its record under the copy's
// title and the first derived id that |holder_of| finds free (nullptr) or
// held by the same record. Fills |change|'s copy_id, copy_title and
// copy_added (false: the merged vault holds that copy already).
EntryBox name_conflict_copy(
    const kess_entry& loser, MergeChange& change,
    const std::function<const kess_entry*(std::string_view id)>& holder_of);

// How a field-by-field merge of the vault's record with |theirs| is
// reported: kUpdated where it gives |theirs| as it is.
MergeAction merged_action(const FieldMerge& merge, const kess_entry& theirs);

// The title of the conflict copy of |loser|: at most KESS_TITLE_SIZE - 1
// bytes, the original title cut at a UTF-8 character boundary when the
// suffix would not fit.
std::string conflict_copy_title(const kess_entry& loser);

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_MERGE_H_
