// The merge plan on records alone: which record each id keeps with and
// without a base, the conflict copy's title and id, the order of the
// result, and the inputs it refuses.
#include "kessarin.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "cli/errors.h"
#include "core_test_util.h"
#include "entries/entry_fields.h"
#include "entries/merge.h"

namespace kess_cli {
namespace {

constexpr int64_t kMay1 = 1714521600;  // 2024-05-01 00:00:00 UTC
const MergeNames kNames{"vault.kess", "other.kess", "base.kess"};

class MergePlan : public ::testing::Test {
 protected:
  const kess_entry* entry(std::string_view id, std::string_view password,
                          int64_t modified, std::string_view title = "Mail") {
    made_.push_back(entry_of(id, title, password, modified));
    made_.back()->created = kMay1;
    return made_.back().get();
  }

 private:
  std::vector<EntryBox> made_;
};

std::vector<std::string> ids_of(const EntryRefs& entries) {
  std::vector<std::string> ids;
  for (const kess_entry* e : entries) {
    ids.emplace_back(text_of(e->id));
  }
  return ids;
}

std::vector<MergeAction> actions_of(const MergeResult& result) {
  std::vector<MergeAction> actions;
  for (const MergeChange& change : result.changes) {
    actions.push_back(change.action);
  }
  return actions;
}

TEST_F(MergePlan, WithoutABaseOneSidedEntriesAreKeptAndIdenticalOnesNoChange) {
  const kess_entry* mine = entry("a", "pw-a", kMay1);
  const kess_entry* same_v = entry("b", "pw-b", kMay1);
  const kess_entry* same_o = entry("b", "pw-b", kMay1);
  const kess_entry* theirs = entry("c", "pw-c", kMay1);

  MergeResult result =
      merge_entries({mine, same_v}, {theirs, same_o}, nullptr, kNames);
  EXPECT_EQ(ids_of(result.entries), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(result.entries[2], theirs);
  EXPECT_EQ(actions_of(result), std::vector<MergeAction>{MergeAction::kAdded});
  EXPECT_EQ(result.changes[0].id, "c");
  EXPECT_TRUE(result.changes_vault);

  MergeResult nothing =
      merge_entries({mine, same_v}, {same_o}, nullptr, kNames);
  EXPECT_TRUE(nothing.changes.empty());
  EXPECT_FALSE(nothing.changes_vault);
  EXPECT_EQ(ids_of(nothing.entries), (std::vector<std::string>{"a", "b"}));
}

TEST_F(MergePlan, AConflictKeepsTheNewerInPlaceAndTheOlderAsACopyLast) {
  const kess_entry* older = entry("x", "old", kMay1, "Bank");
  const kess_entry* first = entry("a", "pw", kMay1);
  const kess_entry* newer = entry("x", "new", kMay1 + 60, "Bank");

  MergeResult result = merge_entries({older, first}, {newer}, nullptr, kNames);
  ASSERT_EQ(result.changes.size(), 1u);
  const MergeChange& change = result.changes[0];
  EXPECT_EQ(change.action, MergeAction::kConflict);
  EXPECT_EQ(change.side, MergeSide::kOther);
  EXPECT_TRUE(change.copy_added);
  EXPECT_EQ(change.copy_title, "Bank (conflict copy 2024-05-01)");
  ASSERT_EQ(result.entries.size(), 3u);
  EXPECT_EQ(result.entries[0], newer);
  EXPECT_EQ(result.entries[1], first);
  const kess_entry& copy = *result.entries[2];
  EXPECT_EQ(text_of(copy.id), change.copy_id);
  EXPECT_NE(change.copy_id, "x");
  EXPECT_EQ(text_of(copy.title), change.copy_title);
  EXPECT_EQ(text_of(copy.password), "old");
  EXPECT_EQ(copy.modified, older->modified);

  // The other direction picks the same winner and names the same copy.
  MergeResult back = merge_entries({newer}, {older, first}, nullptr, kNames);
  ASSERT_FALSE(back.changes.empty());
  EXPECT_EQ(back.changes[0].action, MergeAction::kConflict);
  EXPECT_EQ(back.changes[0].side, MergeSide::kVault);
  EXPECT_EQ(back.changes[0].copy_id, change.copy_id);

  // A vault that holds the copy already does not get it twice.
  MergeResult again =
      merge_entries({older, first, &copy}, {newer}, nullptr, kNames);
  ASSERT_EQ(again.changes.size(), 1u);
  EXPECT_FALSE(again.changes[0].copy_added);
  EXPECT_EQ(again.entries.size(), 3u);
}

TEST_F(MergePlan, EqualTimesGoToTheGreaterBytesInBothDirections) {
  const kess_entry* lesser = entry("x", "a", kMay1);
  const kess_entry* greater = entry("x", "b", kMay1);
  for (bool vault_has_greater : {false, true}) {
    SCOPED_TRACE(vault_has_greater);
    EntryRefs vault{vault_has_greater ? greater : lesser};
    EntryRefs other{vault_has_greater ? lesser : greater};
    MergeResult result = merge_entries(vault, other, nullptr, kNames);
    ASSERT_EQ(result.entries.size(), 2u);
    EXPECT_EQ(result.entries[0], greater);
    EXPECT_EQ(text_of(result.entries[1]->password), "a");
  }
}

TEST_F(MergePlan, WithABaseDeletionsAndOneSidedChangesAreFollowed) {
  const kess_entry* base = entry("x", "base", kMay1);
  const kess_entry* unchanged = entry("x", "base", kMay1);
  const kess_entry* changed = entry("x", "changed", kMay1 + 10);
  const kess_entry* changed_too = entry("x", "changed too", kMay1 + 20);
  EntryRefs base_list{base};
  EntryRefs none;

  struct Case {
    const char* name;
    EntryRefs vault;
    EntryRefs other;
    std::vector<MergeAction> actions;
    std::vector<std::string> passwords;  // of the result, in order
    MergeSide side = MergeSide::kOther;
  };
  const Case cases[] = {
      {"other deleted, vault unchanged",
       {unchanged},
       none,
       {MergeAction::kDeleted},
       {}},
      {"vault deleted, other unchanged", none, {unchanged}, {}, {}},
      {"other deleted, vault changed",
       {changed},
       none,
       {MergeAction::kKept},
       {"changed"},
       MergeSide::kOther},
      {"vault deleted, other changed",
       none,
       {changed},
       {MergeAction::kKept},
       {"changed"},
       MergeSide::kVault},
      {"other changed",
       {unchanged},
       {changed},
       {MergeAction::kUpdated},
       {"changed"}},
      {"vault changed", {changed}, {unchanged}, {}, {"changed"}},
      {"both changed",
       {changed},
       {changed_too},
       {MergeAction::kConflict},
       {"changed too", "changed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MergeResult result = merge_entries(c.vault, c.other, &base_list, kNames);
    EXPECT_EQ(actions_of(result), c.actions);
    std::vector<std::string> passwords;
    for (const kess_entry* e : result.entries) {
      passwords.emplace_back(text_of(e->password));
    }
    EXPECT_EQ(passwords, c.passwords);
    if (!result.changes.empty() &&
        result.changes[0].action == MergeAction::kKept) {
      EXPECT_EQ(result.changes[0].side, c.side);
    }
  }
}

TEST_F(MergePlan, AnInputWithAnIdTwiceIsRefusedByName) {
  const kess_entry* a1 = entry("dup", "1", kMay1);
  const kess_entry* a2 = entry("dup", "2", kMay1);
  const kess_entry* b = entry("b", "3", kMay1);
  EntryRefs twice{a1, a2};
  EntryRefs once{b};
  struct Case {
    const EntryRefs* vault;
    const EntryRefs* other;
    const EntryRefs* base;
    const char* named;
  };
  for (const Case& c : {Case{&twice, &once, nullptr, "vault.kess"},
                        Case{&once, &twice, nullptr, "other.kess"},
                        Case{&once, &once, &twice, "base.kess"}}) {
    SCOPED_TRACE(c.named);
    expect_failure([&] { merge_entries(*c.vault, *c.other, c.base, kNames); },
                   kExitDuplicate, {c.named});
  }
}

TEST_F(MergePlan, ALongTitleIsCutAtACharacterSoTheCopyTitleFits) {
  std::string title;
  while (title.size() + 2 <= KESS_TITLE_SIZE - 1) {
    title += "\xc3\xa9";  // two bytes a character
  }
  const kess_entry* loser = entry("x", "pw", kMay1, title);
  std::string copy = conflict_copy_title(*loser);
  EXPECT_LE(copy.size(), size_t{KESS_TITLE_SIZE - 1});
  const std::string suffix = " (conflict copy 2024-05-01)";
  ASSERT_GT(copy.size(), suffix.size());
  EXPECT_EQ(copy.substr(copy.size() - suffix.size()), suffix);
  std::string kept = copy.substr(0, copy.size() - suffix.size());
  EXPECT_EQ(kept.size() % 2, 0u) << "cut inside a character";
  EXPECT_EQ(title.compare(0, kept.size(), kept), 0);

  const kess_entry* short_title = entry("y", "pw", kMay1, "Mail");
  EXPECT_EQ(conflict_copy_title(*short_title),
            "Mail (conflict copy 2024-05-01)");
}

}  // namespace
}  // namespace kess_cli
