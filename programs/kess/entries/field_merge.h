// Two versions of one entry merged field by field, with or without what the
// version both came from held. Pure: it reads the two records and decides.
//
// The fields are the title, username, password, url and notes, the bytes of
// extension_a, the TOTP secret, the trash mark, each tag, each custom field
// (its value and whether it is secret) and each key of the rich data that
// kess carries without reading. For each of them:
//  - the same on both sides (both without it included): kept;
//  - with a base, changed on one side only: that side's value, an addition
//    or a removal being a change;
//  - else (changed on both sides to different values, or no base): the
//    value of the record that wins_conflict picks, and the merge is a
//    conflict.
//
// The merged record is the winner's, with the fields as decided, the
// earlier `created` and the later `modified`. Its history holds the earlier
// versions of both sides, each once, newest first; in a conflict the
// loser's whole record is kept there too, as a version that stopped being
// current at the winner's `modified`. Where the rich-data area cannot hold
// all of that, the oldest versions are dropped; where it cannot hold the
// merged data with the loser's version, or either area is not kess's to
// read, the records are not merged field by field at all (kUnmergeable),
// and the caller keeps the loser as a conflict copy instead.
//
// Both directions give the same record, since neither the winner nor any
// rule depends on which side is the vault.
#ifndef KESS_PROGRAMS_KESS_FIELD_MERGE_H_
#define KESS_PROGRAMS_KESS_FIELD_MERGE_H_

#include "kessarin.h"

#include <functional>
#include <map>
#include <optional>
#include <utility>

#include "secrets/secret.h"
#include "secrets/wiped.h"

namespace kess_cli {

// A record's fields by name ("title", "tag:work", "field:PIN"), each with a
// SHA-256 digest of its value: what a three-way merge needs of its base.
using FieldDigests =
    std::map<WipedString, WipedString, std::less<>,
             WipingAllocator<std::pair<const WipedString, WipedString>>>;

// The digests of |entry|'s fields; nothing when its rich-data area is not
// kess's to read.
std::optional<FieldDigests> field_digests(const kess_entry& entry);

enum class FieldOutcome {
  kMerged,       // no field changed on both sides
  kConflict,     // one did: the loser is kept in the history
  kUnmergeable,  // see the top of this file
};

struct FieldMerge {
  FieldOutcome outcome = FieldOutcome::kUnmergeable;
  EntryBox merged;  // null when kUnmergeable
  bool mine_won = false;
};

// Merges two different records of one id as the top of this file says;
// |base| null without a base.
FieldMerge merge_fields(const kess_entry& mine, const kess_entry& theirs,
                        const FieldDigests* base);

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_FIELD_MERGE_H_
