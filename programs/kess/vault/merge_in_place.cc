#include "vault/merge_in_place.h"

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <openssl/evp.h>

#include "cli/errors.h"
#include "entries/entry_fields.h"
#include "output/progress.h"
#include "output/render.h"
#include "secrets/secret.h"
#include "secrets/wiped.h"
#include "vault/vault_access.h"

namespace kess_cli {
namespace {

// The ids of |vault|; nothing when two slots show the same id (a shared
// id, or an id that fills its field beside its own first 36 bytes).
std::optional<SlotIds> slot_ids(const Vault& vault) {
  SlotIds out;
  {
    BasicEntryList basics;
    check_status(
        vault.get_entries_basic(basics.out_entries(), basics.out_count()),
        "listing the entries");
    out.ids.resize(basics.size());
    for (size_t i = 0; i < basics.size(); ++i) {
      memcpy(out.ids[i].data(), basics[i].id, sizeof basics[i].id);
    }
  }
  out.slot.reserve(out.ids.size());
  for (size_t i = 0; i < out.ids.size(); ++i) {
    if (!out.slot.emplace(std::string_view(out.ids[i].data()), i).second) {
      return std::nullopt;
    }
  }
  return out;
}

// Fetches the record of |id| into |box|; false when the id finds nothing,
// which for an id from the basic records means it was cut.
bool fetch(const Vault& vault, const char* id, EntryBox& box) {
  kess_status status = vault.get_entry(id, box.get());
  if (status == KESS_ERR_NOT_FOUND) {
    return false;
  }
  check_status(status, "reading an entry");
  return true;
}

RecordDigest digest_of(const kess_entry& entry) {
  RecordDigest digest{};
  unsigned int length = 0;
  if (EVP_Digest(&entry, sizeof entry, digest.data(), &length, EVP_sha256(),
                 nullptr) != 1 ||
      length != digest.size()) {
    throw Failure(kExitCrypto, "the SHA-256 digest failed");
  }
  return digest;
}

// Where a record of the merged vault comes from. kMerged: the vault's and
// the other vault's records of the id, merged field by field again when
// the record is needed, so that no merged record is held meanwhile.
enum class Source { kVault, kOther, kCopy, kMerged };

// One slot of the merged vault.
struct Placed {
  Source source;
  size_t at;  // the slot in the vault or the other vault; or the copy
  // kVault: the other vault holds the same record, which can stand for it.
  bool in_other = false;
};

struct PendingCopy {
  EntryBox loser;
  size_t change;  // in MergeResult::changes
};

class InPlaceMerger {
 public:
  InPlaceMerger(Vault& vault, const Vault& other, const BaseSummary* base,
                SlotIds vault_ids, const SlotIds& other_ids, bool copies)
      : copies_wanted_(copies),
        vault_(&vault),
        other_(&other),
        base_(base),
        vault_ids_(std::move(vault_ids)),
        other_ids_(other_ids),
        mine_(new_entry()),
        theirs_(new_entry()) {}

  // False when an id finds nothing.
  bool plan() {
    size_t mine = vault_ids_.ids.size();
    Progress progress("merging", mine + other_ids_.ids.size());
    for (size_t i = 0; i < mine; ++i) {
      progress.update(i);
      if (!take_vault_slot(i)) {
        return false;
      }
    }
    for (size_t j = 0; j < other_ids_.ids.size(); ++j) {
      progress.update(mine + j);
      if (!vault_ids_.holds(other_ids_[j]) && !take_other_only(j)) {
        return false;
      }
    }
    make_copies();
    if (kept_.size() + added_.size() + copies_.size() >
        KESS_MAX_SAVED_ENTRIES) {
      throw Failure(
          kExitTooLong,
          "the merged vault would hold " +
              std::to_string(kept_.size() + added_.size() + copies_.size()) +
              " entries; a vault file holds at most " +
              std::to_string(KESS_MAX_SAVED_ENTRIES));
    }
    result_.changes_vault = first_deleted_ < vault_ids_.ids.size() ||
                            replaced_ || !added_.empty() || !copies_.empty();
    return true;
  }

  // The vault's handle takes the merged entries, in order. A delete moves
  // the last slot into the freed one, so from the first deleted slot on
  // the vault's slots are let go from the back, and what stays of them is
  // added again in order; records there that only the vault holds are
  // kept in boxes meanwhile, the others are fetched from the other vault.
  void apply() {
    size_t tail = 0;  // the first kept_ at or past first_deleted_
    while (tail < kept_.size() && kept_[tail].at < first_deleted_) {
      ++tail;
    }
    for (size_t k = 0; k < tail; ++k) {
      if (kept_[k].source == Source::kOther) {
        must_fetch(*other_, vault_ids_[kept_[k].at], theirs_);
        check_status(vault_->update_entry(*theirs_), "replacing an entry");
      } else if (kept_[k].source == Source::kMerged) {
        EntryBox merged = merged_record(kept_[k].at);
        check_status(vault_->update_entry(*merged), "replacing an entry");
      }
    }
    std::vector<EntryBox> held;
    for (size_t k = tail; k < kept_.size(); ++k) {
      if (kept_[k].source == Source::kMerged) {
        held.push_back(merged_record(kept_[k].at));
      } else if (holds_own(kept_[k])) {
        EntryBox box = new_entry();
        must_fetch(*vault_, vault_ids_[kept_[k].at], box);
        held.push_back(std::move(box));
      }
    }
    for (size_t i = vault_ids_.ids.size(); i > first_deleted_; --i) {
      check_status(vault_->delete_entry(vault_ids_[i - 1]),
                   "replacing the entries");
    }
    size_t next_held = 0;
    for (size_t k = tail; k < kept_.size(); ++k) {
      const char* id = vault_ids_[kept_[k].at];
      if (kept_[k].source == Source::kMerged || holds_own(kept_[k])) {
        add(*held[next_held]);
        held[next_held++].reset();
      } else {
        must_fetch(*other_, id, theirs_);
        add(*theirs_);
      }
    }
    for (size_t j : added_) {
      must_fetch(*other_, other_ids_[j], theirs_);
      add(*theirs_);
    }
    for (const EntryBox& copy : copies_) {
      add(*copy);
    }
  }

  MergeResult take_result() { return std::move(result_); }

 private:
  static bool holds_own(const Placed& placed) {
    return placed.source == Source::kVault && !placed.in_other;
  }

  // The records of the vault's slot |i| and of the other vault's same id
  // merged field by field, as take_vault_slot first found them.
  FieldMerge merge_slot(size_t i, EntryBox& mine, EntryBox& theirs) const {
    must_fetch(*vault_, vault_ids_[i], mine);
    must_fetch(*other_, vault_ids_[i], theirs);
    const BaseRecord* base = base_of(text_of(mine->id));
    const FieldDigests* fields =
        base != nullptr && base->fields ? &*base->fields : nullptr;
    return merge_fields(*mine, *theirs, fields);
  }

  EntryBox merged_record(size_t i) const {
    EntryBox mine = new_entry();
    EntryBox theirs = new_entry();
    FieldMerge merge = merge_slot(i, mine, theirs);
    if (merge.outcome == FieldOutcome::kUnmergeable) {
      throw Failure(kExitInternal,
                    "internal error: an entry merged differently the second "
                    "time");
    }
    return std::move(merge.merged);
  }

  static void must_fetch(const Vault& vault, const char* id, EntryBox& box) {
    if (!fetch(vault, id, box)) {
      throw Failure(kExitInternal,
                    "internal error: an entry went missing during the merge");
    }
  }

  void add(const kess_entry& entry) {
    check_status(vault_->add_entry(entry), "adding a merged entry");
  }

  void report(MergeAction action, const kess_entry& entry, MergeSide side) {
    result_.changes.push_back(merge_change(action, entry, side));
  }

  const BaseRecord* base_of(std::string_view id) const {
    if (base_ == nullptr) {
      return nullptr;
    }
    auto found = base_->records.find(std::string(id));
    return found == base_->records.end() ? nullptr : &found->second;
  }

  // Whether |entry| is the base's record |base|, which the other vault
  // does not hold unchanged.
  static bool is_base(const kess_entry& entry, const BaseRecord& base) {
    return digest_of(entry) == base.digest;
  }

  void keep(Source source, size_t at, bool in_other) {
    kept_.push_back({source, at, in_other});
    final_ids_.insert(std::string(
        text_of(source == Source::kVault ? mine_->id : theirs_->id)));
  }

  bool take_vault_slot(size_t i) {
    if (!fetch(*vault_, vault_ids_[i], mine_)) {
      return false;
    }
    std::string_view id = text_of(mine_->id);
    const BaseRecord* base = base_of(id);
    auto there = other_ids_.slot.find(id);
    if (there == other_ids_.slot.end()) {
      if (base == nullptr) {
        keep(Source::kVault, i, false);  // new on the vault's side
      } else if (is_base(*mine_, *base)) {
        report(MergeAction::kDeleted, *mine_, MergeSide::kOther);
        first_deleted_ = std::min(first_deleted_, i);
      } else {
        keep(Source::kVault, i, false);
        report(MergeAction::kKept, *mine_, MergeSide::kOther);
      }
      return true;
    }
    if (!fetch(*other_, other_ids_[there->second], theirs_)) {
      return false;
    }
    if (same_record(*mine_, *theirs_)) {
      keep(Source::kVault, i, true);
      return true;
    }
    // The other vault holds the base's record unchanged, so the vault's,
    // which differs from it, is the changed one.
    bool other_unchanged = base != nullptr && base->other_unchanged;
    if (base != nullptr && !other_unchanged && is_base(*mine_, *base)) {
      keep(Source::kOther, i, true);
      replaced_ = true;
      report(MergeAction::kUpdated, *theirs_, MergeSide::kOther);
      return true;
    }
    if (other_unchanged) {
      keep(Source::kVault, i, false);
      return true;
    }
    if (!copies_wanted_ && take_merged(i, base)) {
      return true;
    }
    bool mine_wins = wins_conflict(*mine_, *theirs_);
    keep(mine_wins ? Source::kVault : Source::kOther, i, !mine_wins);
    replaced_ = replaced_ || !mine_wins;
    report(MergeAction::kConflict, mine_wins ? *mine_ : *theirs_,
           mine_wins ? MergeSide::kVault : MergeSide::kOther);
    EntryBox loser = new_entry();
    memcpy(loser.get(), mine_wins ? theirs_.get() : mine_.get(),
           sizeof(kess_entry));
    pending_.push_back({std::move(loser), result_.changes.size() - 1});
    return true;
  }

  // The vault's slot |i| and the other vault's record of its id, both
  // changed, merged field by field unless they cannot be.
  bool take_merged(size_t i, const BaseRecord* base) {
    const FieldDigests* fields =
        base != nullptr && base->fields ? &*base->fields : nullptr;
    FieldMerge merge = merge_fields(*mine_, *theirs_, fields);
    if (merge.outcome == FieldOutcome::kUnmergeable) {
      return false;
    }
    if (same_record(*merge.merged, *mine_)) {
      keep(Source::kVault, i, false);
      return true;
    }
    keep(Source::kMerged, i, false);
    replaced_ = true;
    report(merged_action(merge, *theirs_), *merge.merged,
           merge.mine_won ? MergeSide::kVault : MergeSide::kOther);
    return true;
  }

  bool take_other_only(size_t j) {
    if (!fetch(*other_, other_ids_[j], theirs_)) {
      return false;
    }
    const BaseRecord* base = base_of(text_of(theirs_->id));
    if (base == nullptr) {
      added_.push_back(j);
      final_ids_.insert(std::string(text_of(theirs_->id)));
      report(MergeAction::kAdded, *theirs_, MergeSide::kOther);
    } else if (!base->other_unchanged) {
      added_.push_back(j);
      final_ids_.insert(std::string(text_of(theirs_->id)));
      report(MergeAction::kKept, *theirs_, MergeSide::kVault);
    }
    // else: deleted on the vault's side and unchanged on the other: gone.
    return true;
  }

  // The merged vault's record of |id|, which it holds, into |box|.
  void fetch_merged(std::string_view id, EntryBox& box) {
    for (const EntryBox& copy : copies_) {
      if (text_of(copy->id) == id) {
        memcpy(box.get(), copy.get(), sizeof(kess_entry));
        return;
      }
    }
    std::string key(id);
    auto mine = vault_ids_.slot.find(key);
    if (mine != vault_ids_.slot.end()) {
      for (const Placed& placed : kept_) {
        if (placed.at == mine->second) {
          if (placed.source == Source::kMerged) {
            box = merged_record(placed.at);
            return;
          }
          must_fetch(placed.source == Source::kOther ? *other_ : *vault_,
                     key.c_str(), box);
          return;
        }
      }
    }
    must_fetch(*other_, key.c_str(), box);
  }

  // As merge_entries names its copies: in the order of their originals'
  // ids, each taking the first derived id that no entry of the merged
  // vault holds with other content.
  void make_copies() {
    std::sort(pending_.begin(), pending_.end(),
              [](const PendingCopy& a, const PendingCopy& b) {
                return text_of(a.loser->id) < text_of(b.loser->id);
              });
    EntryBox holder = new_entry();
    for (PendingCopy& pending : pending_) {
      MergeChange& change = result_.changes[pending.change];
      EntryBox copy =
          name_conflict_copy(*pending.loser, change,
                             [&](std::string_view id) -> const kess_entry* {
                               std::string key(id);
                               if (final_ids_.count(key) == 0) {
                                 return nullptr;
                               }
                               fetch_merged(key, holder);
                               return holder.get();
                             });
      if (change.copy_added) {
        final_ids_.insert(change.copy_id);
        copies_.push_back(std::move(copy));
      }
      pending.loser.reset();
    }
  }

  bool copies_wanted_;
  Vault* vault_;
  const Vault* other_;
  const BaseSummary* base_;
  SlotIds vault_ids_;
  const SlotIds& other_ids_;
  EntryBox mine_;
  EntryBox theirs_;
  std::vector<Placed> kept_;   // the vault's slots that stay, in order
  std::vector<size_t> added_;  // the other vault's slots brought in
  std::vector<EntryBox> copies_;
  std::vector<PendingCopy> pending_;
  std::unordered_set<std::string> final_ids_;
  size_t first_deleted_ = SIZE_MAX;
  bool replaced_ = false;
  MergeResult result_;
};

}  // namespace

std::optional<BaseSummary> summarize_base(const Vault& base,
                                          const Vault& other) {
  std::optional<SlotIds> base_ids = slot_ids(base);
  std::optional<SlotIds> other_ids = slot_ids(other);
  if (!base_ids || !other_ids) {
    return std::nullopt;
  }
  BaseSummary summary;
  summary.records.reserve(base_ids->ids.size());
  EntryBox was = new_entry();
  EntryBox now = new_entry();
  for (size_t i = 0; i < base_ids->ids.size(); ++i) {
    const char* id = (*base_ids)[i];
    if (!fetch(base, id, was)) {
      return std::nullopt;
    }
    BaseRecord record;
    if (other_ids->holds(id)) {
      if (!fetch(other, id, now)) {
        return std::nullopt;
      }
      record.other_unchanged = same_record(*was, *now);
      if (!record.other_unchanged) {
        record.fields = field_digests(*was);
      }
    }
    if (!record.other_unchanged) {
      record.digest = digest_of(*was);
    }
    summary.records.emplace(std::string(text_of(was->id)), record);
  }
  summary.other_ids = std::move(*other_ids);
  return summary;
}

std::optional<MergeResult> merge_in_place(Vault& vault, const Vault& other,
                                          const BaseSummary* base, bool apply,
                                          bool copies) {
  std::optional<SlotIds> vault_ids = slot_ids(vault);
  std::optional<SlotIds> own_other_ids;
  if (base == nullptr) {
    own_other_ids = slot_ids(other);
  }
  const SlotIds* other_ids = base != nullptr ? &base->other_ids
                             : own_other_ids ? &*own_other_ids
                                             : nullptr;
  if (!vault_ids || other_ids == nullptr) {
    return std::nullopt;
  }
  InPlaceMerger merger(vault, other, base, std::move(*vault_ids), *other_ids,
                       copies);
  if (!merger.plan()) {
    return std::nullopt;
  }
  MergeResult result = merger.take_result();
  if (apply && result.changes_vault) {
    merger.apply();
  }
  return result;
}

}  // namespace kess_cli
