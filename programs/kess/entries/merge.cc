/*
 * Merges two lists of records by id, optionally against a common base, and names the copies kept
 * of losing records. Each input is first indexed by id; then the vault's entries are settled, then
 * the ids that only the other side has, and last the losers queued on the way become copies. All
 * steps add to one shared result, whose entry pointers lead into the inputs or into boxes the
 * result owns. The comparing and naming functions outside the class keep no state, so they also
 * work on single records.
 */
#include "entries/merge.h"

#include <stdint.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <map>
#include <string_view>
#include <utility>

#include <openssl/evp.h>

#include "cli/errors.h"
#include "entries/entry_fields.h"
#include "entries/field_merge.h"
#include "output/render.h"

namespace kess_cli {
namespace {

using IdIndex = std::map<std::string_view, const kess_entry*>;

// The keys are views into the records themselves, so an index is valid only while its entries stay
// in place. emplace leaves the map alone when the key exists, which is how a second entry with the
// same id shows up.
IdIndex index_of(const EntryRefs& entries, const std::string& name) {
  IdIndex index;
  for (const kess_entry* entry : entries) {
    if (!index.emplace(text_of(entry->id), entry).second) {
      throw Failure(kExitDuplicate,
                    for_terminal(name) + " holds two entries with the id " +
                        for_terminal(text_of(entry->id)) + "; nothing merged");
    }
  }
  return index;
}

const kess_entry* find_in(const IdIndex& index, std::string_view id) {
  auto found = index.find(id);
  return found == index.end() ? nullptr : found->second;
}

// Falls back to the plain number of seconds when time_t is too narrow, the year is outside 0 to
// 9999 or the conversion fails. tm_year counts from 1900, hence the shifted bounds. 0 gives
// 1970-01-01.
std::string utc_date(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm parts {};
  char text[32];
  if (static_cast<int64_t>(t) == seconds && gmtime_r(&t, &parts) != nullptr &&
      parts.tm_year >= -1900 && parts.tm_year <= 9999 - 1900 &&
      strftime(text, sizeof text, "%Y-%m-%d", &parts) > 0) {
    return text;
  }
  return std::to_string(seconds);
}

class Merger {
 public:
  Merger(const EntryRefs& vault, const EntryRefs& other, const EntryRefs* base,
         const MergeNames& names, bool copies)
      : copies_wanted_(copies),
        vault_(vault),
        other_(other),
        vault_index_(index_of(vault, names.vault)),
        other_index_(index_of(other, names.other)),
        base_index_(base == nullptr ? IdIndex() : index_of(*base, names.base)) {
  }

  // Good for one call, since the result is moved out at the end. Copies come after both loops
  // because their ids must be checked against the complete list.
  MergeResult run() {
    for (const kess_entry* mine : vault_) {
      take_vault_entry(*mine);
    }
    for (const kess_entry* theirs : other_) {
      if (find_in(vault_index_, text_of(theirs->id)) == nullptr) {
        take_other_only(*theirs);
      }
    }
    make_copies();
    if (result_.entries.size() > KESS_MAX_SAVED_ENTRIES) {
      throw Failure(kExitTooLong, "the merged vault would hold " +
                                      std::to_string(result_.entries.size()) +
                                      " entries; a vault file holds at most " +
                                      std::to_string(KESS_MAX_SAVED_ENTRIES));
    }
    // The size test must come first: std::equal reads as many entries from the vault as the result
    // holds, and would run past the end of a shorter vault.
    result_.changes_vault =
        result_.entries.size() != vault_.size() ||
        !std::equal(result_.entries.begin(), result_.entries.end(),
                    vault_.begin(),
                    [](const kess_entry* a, const kess_entry* b) {
                      return same_record(*a, *b);
                    });
    return std::move(result_);
  }

 private:
  struct PendingCopy {
    const kess_entry* loser;
    // An index rather than a pointer, since later reports may make the vector move its elements.
    size_t change;  // index in result_.changes
  };

  void report(MergeAction action, const kess_entry& entry, MergeSide side) {
    result_.changes.push_back(merge_change(action, entry, side));
  }

  // The order of the tests carries the rules: absence on the other side first, then equal records,
  // then one side unchanged since the base, and only then a merge or a conflict. Without a base
  // record the tests against it are skipped.
  void take_vault_entry(const kess_entry& mine) {
    std::string_view id = text_of(mine.id);
    const kess_entry* theirs = find_in(other_index_, id);
    const kess_entry* base = find_in(base_index_, id);
    if (theirs == nullptr) {
      if (base == nullptr) {
        result_.entries.push_back(&mine);  // new on the vault's side
      } else if (same_record(mine, *base)) {
        report(MergeAction::kDeleted, mine, MergeSide::kOther);
      } else {
        result_.entries.push_back(&mine);
        report(MergeAction::kKept, mine, MergeSide::kOther);
      }
      return;
    }
    // Comes before the base is compared, so the same edit made on both sides is no conflict.
    if (same_record(mine, *theirs)) {
      result_.entries.push_back(&mine);
      return;
    }
    if (base != nullptr && same_record(mine, *base)) {
      result_.entries.push_back(theirs);
      report(MergeAction::kUpdated, *theirs, MergeSide::kOther);
      return;
    }
    if (base != nullptr && same_record(*theirs, *base)) {
      result_.entries.push_back(&mine);
      return;
    }
    if (!copies_wanted_ && take_merged(mine, *theirs, base)) {
      return;
    }
    bool mine_wins = wins_conflict(mine, *theirs);
    const kess_entry& winner = mine_wins ? mine : *theirs;
    result_.entries.push_back(&winner);
    report(MergeAction::kConflict, winner,
           mine_wins ? MergeSide::kVault : MergeSide::kOther);
    // The index is that of the conflict reported just above, so the report has to come first.
    pending_.push_back(
        {mine_wins ? theirs : &mine, result_.changes.size() - 1});
  }

  // The two records merged field by field, unless they cannot be.
  bool take_merged(const kess_entry& mine, const kess_entry& theirs,
                   const kess_entry* base) {
    std::optional<FieldDigests> base_fields;
    if (base != nullptr) {
      base_fields = field_digests(*base);
    }
    FieldMerge merge =
        merge_fields(mine, theirs, base_fields ? &*base_fields : nullptr);
    if (merge.outcome == FieldOutcome::kUnmergeable) {
      return false;
    }
    if (same_record(*merge.merged, mine)) {
      result_.entries.push_back(&mine);
      return true;
    }
    // The pointer is taken before the box moves into the result; the record keeps its address and
    // lives as long as the result's copies.
    result_.entries.push_back(merge.merged.get());
    report(merged_action(merge, theirs), *merge.merged,
           merge.mine_won ? MergeSide::kVault : MergeSide::kOther);
    result_.copies.push_back(std::move(merge.merged));
    return true;
  }

  // Called just for ids the vault lacks, so a base that holds the id means the vault deleted it.
  void take_other_only(const kess_entry& theirs) {
    const kess_entry* base = find_in(base_index_, text_of(theirs.id));
    if (base == nullptr) {
      result_.entries.push_back(&theirs);
      report(MergeAction::kAdded, theirs, MergeSide::kOther);
    } else if (!same_record(theirs, *base)) {
      result_.entries.push_back(&theirs);
      report(MergeAction::kKept, theirs, MergeSide::kVault);
    }
    // else: deleted on the vault's side and unchanged on the other: gone.
  }

  // Copies are named in the order of their originals' ids, so that when
  // a derived id is taken the next one is chosen the same way whichever
  // side is the vault.
  void make_copies() {
    std::sort(pending_.begin(), pending_.end(),
              [](const PendingCopy& a, const PendingCopy& b) {
                return text_of(a.loser->id) < text_of(b.loser->id);
              });
    IdIndex present;
    for (const kess_entry* entry : result_.entries) {
      present.emplace(text_of(entry->id), entry);
    }
    for (const PendingCopy& pending : pending_) {
      MergeChange& change = result_.changes[pending.change];
      EntryBox copy = name_conflict_copy(
          *pending.loser, change,
          [&](std::string_view id) { return find_in(present, id); });
      // An added copy is registered at once, so that the next loser cannot be given the same id.
      // Otherwise the box is freed here, and nothing in the result points to it.
      if (change.copy_added) {
        result_.entries.push_back(copy.get());
        present.emplace(text_of(copy->id), copy.get());
        result_.copies.push_back(std::move(copy));
      }
    }
  }

  bool copies_wanted_;
  const EntryRefs& vault_;
  const EntryRefs& other_;
  IdIndex vault_index_;
  IdIndex other_index_;
  IdIndex base_index_;  // empty without a base
  std::vector<PendingCopy> pending_;
  MergeResult result_;
};

}  // namespace

// Compares the whole struct, so bytes behind a text's NUL count too: two records that print alike
// can still differ.
bool same_record(const kess_entry& a, const kess_entry& b) {
  return memcmp(&a, &b, sizeof(kess_entry)) == 0;
}

bool wins_conflict(const kess_entry& a, const kess_entry& b) {
  if (a.modified != b.modified) {
    return a.modified > b.modified;
  }
  return memcmp(&a, &b, sizeof(kess_entry)) > 0;
}

namespace {

// The closing NUL keeps the field borders apart: "ab" then "c" gives other input than "a" then
// "bc".
void append_field(std::string& out, std::string_view text) {
  out.append(text);
  out.push_back('\0');
}

// Shifts out the lowest byte first, so the hash input does not depend on the machine's byte order:
// 258 gives 2, 1 and six zero bytes.
void append_u64(std::string& out, uint64_t value) {
  for (int i = 0; i < 8; ++i) {
    out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  }
}

}  // namespace

// A version-8 UUID from a SHA-256 of the loser's shown fields and
// |attempt|.
std::string conflict_copy_id(const kess_entry& loser, uint32_t attempt) {
  std::string input = "kess conflict copy";
  input.push_back('\0');
  append_field(input, text_of(loser.id));
  append_field(input, text_of(loser.title));
  append_field(input, text_of(loser.username));
  append_field(input, text_of(loser.url));
  append_u64(input, static_cast<uint64_t>(loser.created));
  append_u64(input, static_cast<uint64_t>(loser.modified));
  append_u64(input, attempt);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha256(),
                 nullptr) != 1 ||
      length < 16) {
    throw Failure(kExitCrypto, "the SHA-256 digest failed");
  }
  // The upper half of byte 6 becomes the version, 8, and the top two bits of byte 8 the variant,
  // binary 10: 0x3c in byte 6 turns into 0x8c, 0xff in byte 8 into 0xbf.
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0f) | 0x80);
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      id.push_back('-');
    }
    id.push_back(kHex[digest[i] >> 4]);
    id.push_back(kHex[digest[i] & 0x0f]);
  }
  return id;
}

std::string conflict_copy_title(const kess_entry& loser) {
  std::string_view title = text_of(loser.title);
  std::string suffix = std::string(title.empty() ? "" : " ") +
                       "(conflict copy " + utc_date(loser.modified) + ")";
  size_t room = KESS_TITLE_SIZE - 1 - suffix.size();
  if (title.size() > room) {
    // title[cut] is the first byte dropped. While it is a UTF-8 continuation byte the cut would
    // split a character, so it moves back: with room 10 and a two-byte character in bytes 9 and
    // 10, the cut goes to 9 and the character is left out whole.
    size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(title[cut]) & 0xc0) == 0x80) {
      --cut;
    }
    title = title.substr(0, cut);
  }
  return std::string(title) + suffix;
}

MergeAction merged_action(const FieldMerge& merge, const kess_entry& theirs) {
  if (merge.outcome == FieldOutcome::kConflict) {
    return MergeAction::kConflict;
  }
  return same_record(*merge.merged, theirs) ? MergeAction::kUpdated
                                            : MergeAction::kMerged;
}

MergeChange merge_change(MergeAction action, const kess_entry& entry,
                         MergeSide side) {
  MergeChange change;
  change.action = action;
  change.id = std::string(text_of(entry.id));
  change.title = std::string(text_of(entry.title));
  change.side = side;
  return change;
}

EntryBox name_conflict_copy(
    const kess_entry& loser, MergeChange& change,
    const std::function<const kess_entry*(std::string_view id)>& holder_of) {
  EntryBox copy = new_entry();
  memcpy(copy.get(), &loser, sizeof(kess_entry));
  // The title is set before any id is tried, because the comparison with a holder covers the whole
  // record.
  set_text(copy->title, conflict_copy_title(loser), "title");
  for (uint32_t attempt = 0;; ++attempt) {
    if (attempt == kMaxConflictCopyAttempts) {
      throw Failure(kExitInternal, "no free id for the conflict copy of " +
                                       for_terminal(change.id));
    }
    // Versions that differ only in their password hash to the same id. If a copy of one is already
    // present, the other finds it unequal and moves on to attempt 1.
    set_text(copy->id, conflict_copy_id(loser, attempt), "id");
    const kess_entry* holder = holder_of(text_of(copy->id));
    if (holder == nullptr || same_record(*holder, *copy)) {
      change.copy_added = holder == nullptr;
      break;
    }
  }
  change.copy_id = std::string(text_of(copy->id));
  change.copy_title = std::string(text_of(copy->title));
  return copy;
}

// The result points into the records of both the vault and the other side, so those must outlive
// it; the base's records are needed only during the call.
MergeResult merge_entries(const EntryRefs& vault, const EntryRefs& other,
                          const EntryRefs* base, const MergeNames& names,
                          bool copies) {
  return Merger(vault, other, base, names, copies).run();
}

}  // namespace kess_cli
