// The merge plan on records alone: which record each id keeps with and
// without a base, the conflict copy's title and id, the order of the
// result, and the inputs it refuses.
#include "kessarin.h"

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cli/errors.h"
#include "core_test_util.h"
#include "entries/entry_fields.h"
#include "entries/merge.h"
#include "rich/rich_data.h"
#include "rich/rich_entry.h"

namespace kess_cli {
namespace {

// Lists of entry records are built in memory and merged with merge_entries, and the result is
// compared with the expected records, their order and the reported changes. Plain records come
// from the fixture, which owns them. Records with rich data come from record_of, which turns a
// Version into an entry, and expect_fields reads them back. A result holds plain pointers, some of
// them to the input records, so the inputs must outlive it. The clock is not read here: times are
// kMay1 plus a few seconds, so the later side is known in advance.
constexpr int64_t kMay1 = 1714521600;  // 2024-05-01 00:00:00 UTC
// Three different names, one for each input list, so that a refusal shows which list was at fault;
// the duplicate-id cases at the end look for exactly these.
const MergeNames kNames{"vault.kess", "other.kess", "base.kess"};

// Owns the records that a test hands to merge_entries as bare pointers. gtest makes a new fixture
// for each test, so ids may repeat from one test to the next.
class MergePlan : public ::testing::Test {
 protected:
  // The pointer is good until the fixture goes. Earlier pointers stay in use while later calls
  // grow made_, so a box has to keep its record at the same address when the vector moves it.
  const kess_entry* entry(std::string_view id, std::string_view password,
                          int64_t modified, std::string_view title = "Mail") {
    made_.push_back(entry_of(id, title, password, modified));
    // Pinned so that two calls with the same arguments give records that agree in this field too;
    // the identical pair "b" below depends on it.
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

// Keeps the order of the changes, so comparing the returned list checks how many there are and
// their sequence as well as their kinds.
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

  // The other list names "c" before "b", yet "b" stays where the vault has it and "c" follows at
  // the end. Without a base, the absence of "a" on the other side cannot be read as a deletion, so
  // "a" stays and is no change.
  MergeResult result =
      merge_entries({mine, same_v}, {theirs, same_o}, nullptr, kNames);
  EXPECT_EQ(ids_of(result.entries), (std::vector<std::string>{"a", "b", "c"}));
  // Compares pointers, not contents: an entry taken over from the other side is that side's own
  // record, not a copy of it.
  EXPECT_EQ(result.entries[2], theirs);
  EXPECT_EQ(actions_of(result), std::vector<MergeAction>{MergeAction::kAdded});
  EXPECT_EQ(result.changes[0].id, "c");
  EXPECT_TRUE(result.changes_vault);

  // The same vault against a list holding only "b". The vault has "a" in addition, but nothing has
  // to be written to it, so changes_vault is false.
  MergeResult nothing =
      merge_entries({mine, same_v}, {same_o}, nullptr, kNames);
  EXPECT_TRUE(nothing.changes.empty());
  EXPECT_FALSE(nothing.changes_vault);
  EXPECT_EQ(ids_of(nothing.entries), (std::vector<std::string>{"a", "b"}));
}

// Asked for copies, a conflict keeps the loser as a copy of its own.
TEST_F(MergePlan, AConflictKeepsTheNewerInPlaceAndTheOlderAsACopyLast) {
  // The loser stands first in the vault, ahead of an unrelated entry, so that replacing it in
  // place can be told from removing it and appending the winner.
  const kess_entry* older = entry("x", "old", kMay1, "Bank");
  const kess_entry* first = entry("a", "pw", kMay1);
  const kess_entry* newer = entry("x", "new", kMay1 + 60, "Bank");

  MergeResult result =
      merge_entries({older, first}, {newer}, nullptr, kNames, true);
  ASSERT_EQ(result.changes.size(), 1u);
  const MergeChange& change = result.changes[0];
  EXPECT_EQ(change.action, MergeAction::kConflict);
  EXPECT_EQ(change.side, MergeSide::kOther);
  EXPECT_TRUE(change.copy_added);
  // kMay1 is the first second of its day in UTC and the older record's modified time. A date
  // worked out in a zone west of UTC would read 2024-04-30 and fail here.
  EXPECT_EQ(change.copy_title, "Bank (conflict copy 2024-05-01)");
  ASSERT_EQ(result.entries.size(), 3u);
  // The newer record takes index 0, where the older one stood, "a" keeps index 1, and the copy
  // comes after both.
  EXPECT_EQ(result.entries[0], newer);
  EXPECT_EQ(result.entries[1], first);
  const kess_entry& copy = *result.entries[2];
  EXPECT_EQ(text_of(copy.id), change.copy_id);
  // The copy needs an id of its own, since a list with the same id twice is refused as input to
  // the next merge.
  EXPECT_NE(change.copy_id, "x");
  EXPECT_EQ(text_of(copy.title), change.copy_title);
  EXPECT_EQ(text_of(copy.password), "old");
  EXPECT_EQ(copy.modified, older->modified);

  // The other direction picks the same winner and names the same copy.
  MergeResult back =
      merge_entries({newer}, {older, first}, nullptr, kNames, true);
  // Only the first change is looked at, and no count is asserted: this vault also lacks "a", which
  // the other side brings in.
  ASSERT_FALSE(back.changes.empty());
  EXPECT_EQ(back.changes[0].action, MergeAction::kConflict);
  EXPECT_EQ(back.changes[0].side, MergeSide::kVault);
  // The copy's id does not depend on the direction of the merge. Two vaults merged into each other
  // thus end up with one shared copy, not two entries with the same content.
  EXPECT_EQ(back.changes[0].copy_id, change.copy_id);

  // A vault that holds the copy already does not get it twice.
  MergeResult again =
      merge_entries({older, first, &copy}, {newer}, nullptr, kNames, true);
  // The conflict between the two versions of "x" is reported again, but the copy is recognised, so
  // the list has 3 entries and not 4. The copy is reached through the first result, which must
  // still be alive here.
  ASSERT_EQ(again.changes.size(), 1u);
  EXPECT_FALSE(again.changes[0].copy_added);
  EXPECT_EQ(again.entries.size(), 3u);
}

// With equal times, something other than the side has to decide, or each vault would keep its own
// record and the two would never agree. The records differ only in the password, so "b" beats "a"
// whichever side holds it.
TEST_F(MergePlan, EqualTimesGoToTheGreaterBytesInBothDirections) {
  const kess_entry* lesser = entry("x", "a", kMay1);
  const kess_entry* greater = entry("x", "b", kMay1);
  for (bool vault_has_greater : {false, true}) {
    SCOPED_TRACE(vault_has_greater);
    EntryRefs vault{vault_has_greater ? greater : lesser};
    EntryRefs other{vault_has_greater ? lesser : greater};
    MergeResult result = merge_entries(vault, other, nullptr, kNames, true);
    ASSERT_EQ(result.entries.size(), 2u);
    EXPECT_EQ(result.entries[0], greater);
    EXPECT_EQ(text_of(result.entries[1]->password), "a");
  }
}

TEST_F(MergePlan, WithABaseDeletionsAndOneSidedChangesAreFollowed) {
  const kess_entry* base = entry("x", "base", kMay1);
  // Equal to base in content but a separate record, so "unchanged" has to be found by comparing
  // contents, not pointers.
  const kess_entry* unchanged = entry("x", "base", kMay1);
  const kess_entry* changed = entry("x", "changed", kMay1 + 10);
  const kess_entry* changed_too = entry("x", "changed too", kMay1 + 20);
  EntryRefs base_list{base};
  // Stands for a side that no longer has "x". As the base does have it, its absence there means a
  // deletion.
  EntryRefs none;

  struct Case {
    const char* name;
    EntryRefs vault;
    EntryRefs other;
    std::vector<MergeAction> actions;
    std::vector<std::string> passwords;  // of the result, in order
    // Compared only in rows whose action is kKept, so other rows can leave it out. It names the
    // side that deleted the entry, not the one whose change survived: "other deleted, vault
    // changed" expects kOther.
    MergeSide side = MergeSide::kOther;
  };
  // Changes are told from the vault's point of view. Where the vault alone deleted or changed "x",
  // the result is what it holds already and the list of changes is empty. A deletion wins over an
  // unchanged record but loses to a changed one. When both changed, the record at +20 comes first
  // and the one at +10 follows as the copy asked for by the last argument.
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
    MergeResult result =
        merge_entries(c.vault, c.other, &base_list, kNames, true);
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

// One version of entry "x" with kess's rich data.
struct Version {
  // The defaults are also the base: base_record is built from a plain Version(). A case that sets
  // one member therefore differs from the base in that member and the time, and changing a default
  // moves the base with it.
  std::string username = "u0";
  std::string password = "p0";
  std::string notes = "n0";
  std::vector<std::string> tags = {"a"};
  std::vector<std::pair<std::string, std::string>> fields = {{"PIN", "1"}};
  bool totp = true;
  int64_t modified = kMay1;
};

// Id and title are the same for every version, so that the records meet in a merge and differ only
// in what Version holds.
EntryBox record_of(const Version& v) {
  EntryBox box = entry_of("x", "Mail", v.password, v.modified);
  box->created = kMay1;
  set_text(box->username, v.username, "username");
  set_text(box->notes, v.notes, "notes");
  RichBox rich = new_rich();
  for (const std::string& tag : v.tags) {
    rich->tags.emplace_back(tag);
  }
  for (const auto& [name, value] : v.fields) {
    rich->fields.push_back({WipedString(name), WipedString(value), false});
  }
  if (v.totp) {
    rich->totp = Totp{"key", TotpAlgorithm::kSha1, 6, 30};
  }
  // Comes after the last edit of rich, which is a separate object: what is added to it later would
  // not reach the entry.
  store_rich(*box, *rich);
  return box;
}

// The fields of |v| against those of |entry|, or of an earlier version.
void expect_fields(const Version& v, const kess_entry& entry) {
  // The rich parts are decoded again from the entry, so this checks what was stored. The modified
  // time is left to the caller; the overload for earlier versions compares it itself.
  RichBox rich = read_rich(entry);
  EXPECT_EQ(text_of(entry.username), v.username);
  EXPECT_EQ(text_of(entry.password), v.password);
  EXPECT_EQ(text_of(entry.notes), v.notes);
  std::vector<std::string> tags(rich->tags.begin(), rich->tags.end());
  EXPECT_EQ(tags, v.tags);
  std::vector<std::pair<std::string, std::string>> fields;
  for (const CustomField& field : rich->fields) {
    fields.emplace_back(field.name, field.value);
  }
  EXPECT_EQ(fields, v.fields);
  EXPECT_EQ(rich->totp.has_value(), v.totp);
}

void expect_fields(const Version& v, const EarlierVersion& version) {
  // An earlier version may hold only a password and a time. The comparisons below need a whole
  // one, so the function stops here otherwise.
  ASSERT_TRUE(version.whole);
  EXPECT_EQ(std::string_view(version.username), v.username);
  EXPECT_EQ(std::string_view(version.password), v.password);
  EXPECT_EQ(std::string_view(version.notes), v.notes);
  EXPECT_EQ(version.modified, v.modified);
  std::vector<std::string> tags(version.tags.begin(), version.tags.end());
  EXPECT_EQ(tags, v.tags);
  EXPECT_EQ(version.totp.has_value(), v.totp);
}

// Starts from the defaults, applies the change and sets the time last. For example,
// with(notes("n1"), 10) is u0, p0, n1 with the tag "a", modified at kMay1 + 10.
Version with(const std::function<void(Version&)>& change, int64_t later) {
  Version v;
  change(v);
  v.modified = kMay1 + later;
  return v;
}

// Both sides changed entry "x" since the base (or, without one, merely
// differ); the vault's change is the older. Each case is merged both ways:
// the same record must come out, and a conflict must keep the vault's
// version in the history, never lose it.
TEST_F(MergePlan, BothChangedMergeFieldByFieldInBothDirections) {
  auto username = [](const char* to) {
    return [to](Version& v) { v.username = to; };
  };
  auto notes = [](const char* to) {
    return [to](Version& v) { v.notes = to; };
  };
  // Runs a and then b on the same version, so b wins where both set the same member.
  auto both = [](std::function<void(Version&)> a,
                 std::function<void(Version&)> b) {
    return [a, b](Version& v) {
      a(v);
      b(v);
    };
  };
  auto tags = [](std::vector<std::string> to) {
    return [to](Version& v) { v.tags = to; };
  };
  auto fields = [](std::vector<std::pair<std::string, std::string>> to) {
    return [to](Version& v) { v.fields = to; };
  };
  auto no_totp = [](Version& v) { v.totp = false; };
  auto password = [](const char* to) {
    return [to](Version& v) { v.password = to; };
  };
  auto unchanged = [](Version&) {};
  struct Case {
    const char* name;
    bool has_base;
    Version vault;  // changed at +10
    Version other;  // changed at +20
    MergeAction action;
    Version want;
  };
  // With a base, each part is compared on its own. For tags, the base has {a}, the vault {a, b}
  // and the other side {}: "a" was removed and "b" added, which leaves {b}. Where both changed the
  // username, the later u2 wins, while n1, changed by the vault alone, is kept. Without a base
  // nobody can tell who changed what, so the later record supplies all fields and the case counts
  // as a conflict.
  const Case cases[] = {
      {"different fields", true, with(notes("n1"), 10),
       with(username("u2"), 20), MergeAction::kMerged,
       with(both(username("u2"), notes("n1")), 20)},
      {"one field to the same value", true, with(username("u1"), 10),
       with(both(username("u1"), notes("n2")), 20), MergeAction::kUpdated,
       with(both(username("u1"), notes("n2")), 20)},
      {"one field to different values", true,
       with(both(username("u1"), notes("n1")), 10), with(username("u2"), 20),
       MergeAction::kConflict, with(both(username("u2"), notes("n1")), 20)},
      {"a tag added, another removed", true, with(tags({"a", "b"}), 10),
       with(tags({}), 20), MergeAction::kMerged, with(tags({"b"}), 20)},
      {"a custom field changed, another added", true,
       with(fields({{"PIN", "2"}}), 10),
       with(fields({{"PIN", "1"}, {"code", "9"}}), 20), MergeAction::kMerged,
       with(fields({{"PIN", "2"}, {"code", "9"}}), 20)},
      {"TOTP removed, password changed", true, with(no_totp, 10),
       with(password("p2"), 20), MergeAction::kMerged,
       with(both(no_totp, password("p2")), 20)},
      {"no base, different fields", false, with(username("u1"), 10),
       with(notes("n2"), 20), MergeAction::kConflict, with(notes("n2"), 20)},
      {"no base, a tag on one side", false, with(tags({"a", "b"}), 10),
       with(unchanged, 20), MergeAction::kConflict, with(unchanged, 20)},
  };
  EntryBox base_record = record_of(Version());
  EntryRefs base_list{base_record.get()};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EntryBox vault = record_of(c.vault);
    EntryBox other = record_of(c.other);
    const EntryRefs* base = c.has_base ? &base_list : nullptr;
    // No fifth argument, so no copies are asked for: a conflict's loser must then go into the
    // history of the merged record.
    MergeResult forth =
        merge_entries({vault.get()}, {other.get()}, base, kNames);
    MergeResult back =
        merge_entries({other.get()}, {vault.get()}, base, kNames);
    ASSERT_EQ(forth.entries.size(), 1u);
    ASSERT_EQ(back.entries.size(), 1u);
    const kess_entry& merged = *forth.entries[0];
    EXPECT_TRUE(same_record(merged, *back.entries[0]))
        << "the two directions differ";
    ASSERT_EQ(actions_of(forth), std::vector<MergeAction>{c.action});
    EXPECT_EQ(forth.changes[0].side, MergeSide::kOther);
    EXPECT_TRUE(forth.changes[0].copy_id.empty()) << "no conflict copy";
    // Where the merge gives the other side's record as it is, that side
    // has nothing to change.
    if (same_record(merged, *other)) {
      // In "one field to the same value" the other side already has both u1 and n2, so merging
      // into it is no change at all. After a conflict the added history makes the merged record
      // differ, and this direction reports it as well.
      EXPECT_TRUE(back.changes.empty());
    } else {
      ASSERT_EQ(actions_of(back), std::vector<MergeAction>{c.action});
      EXPECT_EQ(back.changes[0].side, MergeSide::kVault);
    }
    expect_fields(c.want, merged);
    // The time is the later of the two inputs, not the moment of merging. A fresh time would make
    // the two directions differ and turn every repeated merge into a change.
    EXPECT_EQ(merged.modified, kMay1 + 20);
    EXPECT_EQ(merged.created, kMay1);
    RichBox rich = read_rich(merged);
    if (c.action == MergeAction::kConflict) {
      ASSERT_EQ(rich->history.size(), 1u);
      // The vault's version is the older one and loses. It is kept whole, with its own modified
      // time, and is marked as changed when the winner was modified.
      expect_fields(c.vault, rich->history[0]);
      EXPECT_EQ(rich->history[0].changed, merged.modified);
    } else {
      EXPECT_TRUE(rich->history.empty());
    }
    // Merging the result with either side again changes nothing more.
    for (const kess_entry* side : {vault.get(), other.get()}) {
      EXPECT_FALSE(
          merge_entries({&merged}, {side}, base, kNames).changes_vault);
    }
  }
}

// Both histories are kept, each version once; where the area cannot hold
// the merged data, the loser is kept as a copy rather than lost.
TEST_F(MergePlan, HistoriesJoinAndWhatDoesNotFitBecomesACopy) {
  auto username = [](const char* to) {
    return [to](Version& v) { v.username = to; };
  };
  EntryBox vault = record_of(with(username("u1"), 10));
  EntryBox other = record_of(with(username("u2"), 20));
  // Goes into both histories below, as if the two sides had shared it before they parted. It must
  // come out once, while the entries "vault's" and "other's" are each known to one side only.
  EarlierVersion shared = version_of(*record_of(Version()), RichData(), 5);
  for (auto [box, own] : {std::pair{&vault, "vault's"}, {&other, "other's"}}) {
    RichBox rich = read_rich(**box);
    rich->history.push_back(shared);
    rich->history.push_back({WipedString(own), 1});
    store_rich(**box, *rich);
  }
  MergeResult result =
      merge_entries({vault.get()}, {other.get()}, nullptr, kNames);
  ASSERT_EQ(result.entries.size(), 1u);
  RichBox rich = read_rich(*result.entries[0]);
  std::vector<std::string> passwords;
  for (const EarlierVersion& version : rich->history) {
    passwords.emplace_back(version.password);
  }
  // The vault's version, the shared one once, then each side's password.
  EXPECT_EQ(passwords,
            (std::vector<std::string>{"p0", "p0", "other's", "vault's"}));
  // The first two passwords are both p0, so only the usernames tell them apart: u1 is the vault's
  // losing version and u0 the shared one. The order is newest first, with the losing version at
  // kMay1 + 20 ahead of the shared one at 5 and the two passwords at 1.
  EXPECT_EQ(std::string_view(rich->history[0].username), "u1");
  EXPECT_EQ(std::string_view(rich->history[1].username), "u0");

  // A big field on both sides: the merged data and the loser's version,
  // which holds it too, cannot both fit.
  for (EntryBox* box : {&vault, &other}) {
    // The field takes three fifths of the capacity. One fits, but the merged record would need it
    // twice, once as its own and once in the loser's version, which makes six fifths.
    RichBox big = read_rich(**box);
    big->fields.push_back(
        {"blob", WipedString(rich_capacity(KESS_EXTENSION_B_SIZE) * 3 / 5, 'b'),
         false});
    store_rich(**box, *big);
  }
  MergeResult copied =
      merge_entries({vault.get()}, {other.get()}, nullptr, kNames);
  ASSERT_EQ(actions_of(copied),
            std::vector<MergeAction>{MergeAction::kConflict});
  // The copy appears although the call did not ask for copies, and the winner is the other side's
  // record without any addition to its history.
  EXPECT_FALSE(copied.changes[0].copy_id.empty());
  ASSERT_EQ(copied.entries.size(), 2u);
  EXPECT_TRUE(same_record(*copied.entries[0], *other));
  EXPECT_EQ(std::string_view(text_of(copied.entries[1]->username)), "u1");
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
  // One list in each row is bad, so the name in the failure can only come from that one. The last
  // row shows that the base is checked even when both sides are in order.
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
  // Adds whole characters while another two bytes still fit in KESS_TITLE_SIZE - 1, so the title
  // has no room left for the suffix.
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
  // Each character of the title has two bytes, so an odd length would mean that the cut left half
  // a character.
  EXPECT_EQ(kept.size() % 2, 0u) << "cut inside a character";
  EXPECT_EQ(title.compare(0, kept.size(), kept), 0);

  const kess_entry* short_title = entry("y", "pw", kMay1, "Mail");
  EXPECT_EQ(conflict_copy_title(*short_title),
            "Mail (conflict copy 2024-05-01)");
}

}  // namespace
}  // namespace kess_cli
