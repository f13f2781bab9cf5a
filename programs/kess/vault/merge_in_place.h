// merge_entries' rules (entries/merge.h) applied to open vaults, one id at a
// time: records are fetched by id into a few wiped boxes and compared there,
// and the merged vault is built in the vault's own handle, so that no copy
// of every record of any of the three vaults is made.
//
// The base is read first, beside the other vault and before the vault is
// opened: what the merge needs of it is, for each of its ids, whether the
// other vault holds that record unchanged and, where it does not, a digest
// of the record and, where the other vault holds a changed record, a digest
// of each of its fields for the merge field by field. The base can then be
// closed, and at most two vaults are open at a time.
//
// Both steps need each id to name one slot in every vault (see RecordReader
// in vault/record_reader.h); where one does not, they give nothing back, having
// changed nothing, and the caller merges the whole lists instead.
#ifndef KESS_PROGRAMS_KESS_MERGE_IN_PLACE_H_
#define KESS_PROGRAMS_KESS_MERGE_IN_PLACE_H_

#include "kessarin.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "entries/field_merge.h"
#include "entries/merge.h"
#include "vault/vault.h"

namespace kess_cli {

using RecordDigest = std::array<unsigned char, 32>;

struct BaseRecord {
  bool other_unchanged = false;  // the other vault holds it byte for byte
  RecordDigest digest{};         // when not other_unchanged
  // When the other vault holds the id changed, and the base's rich data is
  // kess's to read.
  std::optional<FieldDigests> fields;
};

// The ids of a vault in slot order, from its basic records, and where each
// sits.
struct SlotIds {
  using Id = std::array<char, KESS_ID_SIZE>;
  std::vector<Id> ids;
  std::unordered_map<std::string_view, size_t> slot;  // views into ids

  const char* operator[](size_t i) const { return ids[i].data(); }
  bool holds(std::string_view id) const { return slot.count(id) != 0; }
};

// What a merge keeps of its base, by id, and the other vault's ids, read
// for the summary and used again by the merge: reading them is a copy of
// every basic record.
struct BaseSummary {
  std::unordered_map<std::string, BaseRecord> records;
  SlotIds other_ids;
};

std::optional<BaseSummary> summarize_base(const Vault& base,
                                          const Vault& other);

// Merges |other| into |vault| as merge_entries would, |base| null for no
// base, |copies| as there. With |apply| and a result that differs from the
// vault, the vault's handle is made to hold the merged entries in
// merge_entries' order; else it is left as it is. The result's |entries|
// and |copies| stay empty.
std::optional<MergeResult> merge_in_place(Vault& vault, const Vault& other,
                                          const BaseSummary* base, bool apply,
                                          bool copies = false);

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_MERGE_IN_PLACE_H_
