// kess merge through the real binary: a table of cases, each built with the
// library (chosen ids, times and extension bytes), merged in both
// directions, and the result read back through the library field by field.
#include "kessarin.h"

#include <time.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "entries/merge.h"
#include "kess_support.h"
#include "rich/rich_data.h"
#include "rich/rich_entry.h"
#include "test_util.h"

#include <nlohmann/json.hpp>

namespace kess_test {
namespace {

using Json = nlohmann::json;

// Three different passwords, so that a file opens only with the one it was saved under and a test
// can tell which password kess used for which file.
constexpr char kVaultPassword[] = "vault master";
constexpr char kOtherPassword[] = "other master";
constexpr char kBasePassword[] = "base master";
// A fixed instant, 2025-06-15 15:06:40 UTC, from which the other times are offsets. Conflict
// copies carry a date in their titles, so times taken from the clock would make the expected
// titles change from day to day.
constexpr int64_t kTime = 1750000000;

// strnlen bounds the read by the size of the array, which matters here because one test fills an
// id to its last byte and leaves no terminating zero.
template <size_t N>
std::string text(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

// The readable part of an entry, id included. Failures are reported through it field by field,
// while same_bytes covers what it leaves out.
struct Fields {
  std::string id, title, username, password, url, notes;
  int64_t created = 0, modified = 0;
  bool operator==(const Fields&) const = default;
};

// gtest uses this to print both sides of a failed comparison; without it a Fields value would show
// up as raw bytes. It has to stay in the namespace of Fields to be found.
std::ostream& operator<<(std::ostream& out, const Fields& f) {
  return out << "{" << f.id << ", " << f.title << ", " << f.username << ", "
             << f.password << ", " << f.url << ", " << f.notes << ", "
             << f.created << ", " << f.modified << "}";
}

// Fills Fields by position, so the order here must follow the order of its members. Two strings
// swapped by mistake would still compile.
Fields fields_of(const kess_entry& entry) {
  return {text(entry.id),       text(entry.title), text(entry.username),
          text(entry.password), text(entry.url),   text(entry.notes),
          entry.created,        entry.modified};
}

// Stricter than comparing Fields: it also covers the extension areas and whatever follows the
// terminating zero inside a text field. A merge that rebuilt a record from its visible fields
// would fail here.
bool same_bytes(const kess_entry& a, const kess_entry& b) {
  return memcmp(&a, &b, sizeof(kess_entry)) == 0;
}

// One version of an entry. The extension areas hold bytes drawn from the
// password, so that each version carries its own.
kess_entry version(const std::string& id, const std::string& title,
                   const std::string& username, const std::string& password,
                   int64_t modified) {
  kess_entry entry = make_entry(id, title, username, "https://" + title);
  fill_field(entry.password, password);
  fill_field(entry.notes, "notes of " + password);
  entry.created = kTime;
  entry.modified = modified;
  // Repeats the password over the whole area, so versions with different passwords differ here
  // even when their lengths match. The password must not be empty, as its size is the divisor.
  for (size_t i = 0; i < sizeof entry.extension_a; ++i) {
    entry.extension_a[i] = static_cast<uint8_t>(password[i % password.size()]);
  }
  // Marks every 97th byte with its index XORed with the password's length, cut to eight bits. For
  // a password of 5 characters byte 0 is 5 and byte 97 is 100. Marks spread over the area show up
  // a record that was copied only in part.
  for (size_t i = 0; i < sizeof entry.extension_b; i += 97) {
    entry.extension_b[i] = static_cast<uint8_t>(i ^ password.size());
  }
  return entry;
}

// The first letters make sorting by id give A, B, C. The ids are of version 4, so a conflict copy,
// which has a version 8 id, cannot be confused with them. These strings must stay above the
// records, since objects in one source file are initialised in the order they are defined.
const std::string kIdA = "a0000000-0000-4000-8000-00000000000a";
const std::string kIdB = "b0000000-0000-4000-8000-00000000000b";
const std::string kIdC = "c0000000-0000-4000-8000-00000000000c";
// A as it was, as the vault changed it, and as the other side changed it
// later; B and C are never edited.
const kess_entry kA0 = version(kIdA, "mail", "alice", "pw-a0", kTime);
const kess_entry kA1 =
    version(kIdA, "mail", "alice-vault", "pw-a1", kTime + 100);
// Three days later than the base time, so the date in a copy's title tells which version was
// copied: 2025-06-15 for kA1, 2025-06-18 for this one.
const kess_entry kA2 =
    version(kIdA, "mail", "alice-other", "pw-a2", kTime + 86400 * 3);
const kess_entry kB0 = version(kIdB, "bank", "bob", "pw-b0", kTime);
const kess_entry kC0 = version(kIdC, "shop", "carol", "pw-c0", kTime);
// A changed on a machine whose clock is behind.
const kess_entry kAOld =
    version(kIdA, "mail", "alice-old-clock", "pw-old", kTime - 1000);
// A changed by the vault at the very second of the other side's change.
const kess_entry kA1Tie =
    version(kIdA, "mail", "alice-vault", "pw-a1", kA2.modified);

// Writes a vault holding exactly these entries in this order, in place of anything at path. Tests
// call it again to undo a merge. A failed ASSERT leaves only this function and not the test that
// called it, so the test goes on with whatever file is there.
void save(const std::string& path, const std::vector<kess_entry>& entries,
          const char* password) {
  Vault vault = make_vault(password);
  for (const kess_entry& entry : entries) {
    ASSERT_EQ(kess_vault_add_entry(vault.get(), &entry), KESS_OK);
  }
  ASSERT_EQ(kess_vault_save(vault.get(), path.c_str()), KESS_OK);
}

// EXPECT is used because a function that returns a value cannot use ASSERT. After a failed open
// the list is empty, and the size checks in the callers stop them before they index it.
std::vector<kess_entry> load(const std::string& path, const char* password) {
  kess_vault* vault = nullptr;
  EXPECT_EQ(kess_vault_open(password, path.c_str(), &vault), KESS_OK) << path;
  Vault owned(vault);
  return vault == nullptr ? std::vector<kess_entry>() : entries_in(vault);
}

// The order of a merged vault follows the vault merged into, so the two directions can hold the
// same entries in different order. Sorting by id, which is unique within a vault, makes them
// comparable position by position.
std::vector<kess_entry> sorted_by_id(std::vector<kess_entry> entries) {
  std::sort(entries.begin(), entries.end(),
            [](const kess_entry& a, const kess_entry& b) {
              return text(a.id) < text(b.id);
            });
  return entries;
}

// Uses UTC, so the date expected in a copy's title does not depend on the time zone of the machine
// that runs the test. The ten characters and the terminating zero fit in the buffer of 16.
std::string utc_date(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm parts {};
  char date[16];
  gmtime_r(&t, &parts);
  strftime(date, sizeof date, "%Y-%m-%d", &parts);
  return date;
}

// A record expected in the result: the record itself, or its conflict copy.
struct Expected {
  // For a copy this is the version that lost, as it was before kess gave it a new id and title;
  // expect_entries works out those two.
  kess_entry record;
  bool copy = false;
};
Expected as_is(const kess_entry& record) { return {record, false}; }
Expected copy_of(const kess_entry& record) { return {record, true}; }

// Checks |got| against |want| in order. A copy has a new version-8 id, the
// title "<title> (conflict copy <date of its modified>)", and every other
// byte of the record it copies.
void expect_entries(const std::vector<kess_entry>& got,
                    const std::vector<Expected>& want) {
  ASSERT_EQ(got.size(), want.size());
  // The third group must start with 8, the version, and the fourth with 8, 9, a or b, the variant
  // bits of a standard UUID.
  const std::regex uuid_v8(
      "[0-9a-f]{8}-[0-9a-f]{4}-8[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE("entry " + std::to_string(i));
    const kess_entry& record = want[i].record;
    if (!want[i].copy) {
      EXPECT_EQ(fields_of(got[i]), fields_of(record));
      EXPECT_TRUE(same_bytes(got[i], record)) << "extension areas differ";
      continue;
    }
    // The id of a copy cannot be written down beforehand, so it is taken from the result to let
    // the other fields be compared, then checked on its own: it must differ from the id of the
    // original and have the version 8 form.
    Fields expected = fields_of(record);
    expected.id = text(got[i].id);
    expected.title = text(record.title) + " (conflict copy " +
                     utc_date(record.modified) + ")";
    EXPECT_EQ(fields_of(got[i]), expected);
    EXPECT_NE(text(got[i].id), text(record.id));
    EXPECT_TRUE(std::regex_match(text(got[i].id), uuid_v8)) << text(got[i].id);
    // Compares everything from username to the end of the struct. This relies on id and title, the
    // two fields a copy changes, lying before username in kess_entry; a field moved ahead of
    // username would escape this check.
    EXPECT_EQ(memcmp(got[i].username, record.username,
                     sizeof(kess_entry) - offsetof(kess_entry, username)),
              0)
        << "bytes after the title differ";
  }
}

// One merge and its outcome. base is read only when has_base is set, so a merge without a base is
// distinct from one whose base is empty. result is in the order of the saved vault, and the four
// counts are those of the merge into vault, not of the one back.
struct MergeCase {
  const char* name;
  bool has_base;
  std::vector<kess_entry> base;
  std::vector<kess_entry> vault;
  std::vector<kess_entry> other;
  std::vector<Expected> result;
  int added, updated, deleted, conflicts;
};

// At equal times the record whose bytes compare greater wins. That choice does not depend on which
// side a record came from, so both directions pick the same winner. The result refers to one of
// the arguments and is valid only as long as they are.
const kess_entry& newer_at_tie(const kess_entry& a, const kess_entry& b) {
  return memcmp(&a, &b, sizeof(kess_entry)) > 0 ? a : b;
}
// The counterpart of newer_at_tie. The two use the same test with the results swapped, so together
// they return both arguments, even if the records were equal.
const kess_entry& older_at_tie(const kess_entry& a, const kess_entry& b) {
  return memcmp(&a, &b, sizeof(kess_entry)) > 0 ? b : a;
}

// In the results the vault's records keep their places, a winner takes the place of the version it
// replaces, records new from the other side follow, and a conflict copy comes last. With a base,
// what changed since then decides and not the time: the vault's edit with the older time stands.
// An edit against a deletion keeps the edit and counts as a conflict, but makes no copy.
const MergeCase kCases[] = {
    {"only in the vault, no base",
     false,
     {},
     {kA0, kB0},
     {kB0},
     {as_is(kA0), as_is(kB0)},
     0,
     0,
     0,
     0},
    {"only in the other, no base",
     false,
     {},
     {kB0},
     {kA0, kB0, kC0},
     {as_is(kB0), as_is(kA0), as_is(kC0)},
     2,
     0,
     0,
     0},
    {"both differ, no base, the other is newer",
     false,
     {},
     {kA1, kB0},
     {kB0, kA2},
     {as_is(kA2), as_is(kB0), copy_of(kA1)},
     0,
     0,
     0,
     1},
    {"both differ, no base, the vault is newer",
     false,
     {},
     {kA2},
     {kA1},
     {as_is(kA2), copy_of(kA1)},
     0,
     0,
     0,
     1},
    {"both differ at the same second",
     false,
     {},
     {kA1Tie},
     {kA2},
     {as_is(newer_at_tie(kA1Tie, kA2)), copy_of(older_at_tie(kA1Tie, kA2))},
     0,
     0,
     0,
     1},
    {"changed in the other only",
     true,
     {kA0, kB0},
     {kA0, kB0},
     {kA2, kB0},
     {as_is(kA2), as_is(kB0)},
     0,
     1,
     0,
     0},
    {"changed in the vault only, to an older time",
     true,
     {kA0},
     {kAOld},
     {kA0},
     {as_is(kAOld)},
     0,
     0,
     0,
     0},
    {"changed on both sides",
     true,
     {kA0},
     {kA1},
     {kA2},
     {as_is(kA2), copy_of(kA1)},
     0,
     0,
     0,
     1},
    {"deleted in the other, unchanged in the vault",
     true,
     {kA0, kB0},
     {kA0, kB0},
     {kB0},
     {as_is(kB0)},
     0,
     0,
     1,
     0},
    {"deleted in the vault, unchanged in the other",
     true,
     {kA0, kB0},
     {kB0},
     {kA0, kB0},
     {as_is(kB0)},
     0,
     0,
     0,
     0},
    {"deleted in the other, changed in the vault",
     true,
     {kA0, kB0},
     {kA1, kB0},
     {kB0},
     {as_is(kA1), as_is(kB0)},
     0,
     0,
     0,
     1},
    {"deleted in the vault, changed in the other",
     true,
     {kA0, kB0},
     {kB0},
     {kB0, kA2},
     {as_is(kB0), as_is(kA2)},
     0,
     0,
     0,
     1},
    {"deleted on both sides",
     true,
     {kA0, kB0},
     {kB0},
     {kB0},
     {as_is(kB0)},
     0,
     0,
     0,
     0},
    {"added on each side",
     true,
     {kB0},
     {kB0, kA1},
     {kC0, kB0},
     {as_is(kB0), as_is(kA1), as_is(kC0)},
     1,
     0,
     0,
     0},
};

// Each test gets its own directory with one password file for each of the three roles. The vaults
// themselves are written by the tests, since their contents differ from case to case.
class KessMergeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_text(vault_password(), std::string(kVaultPassword) + "\n");
    write_text(other_password(), std::string(kOtherPassword) + "\n");
    write_text(base_password(), std::string(kBasePassword) + "\n");
  }

  std::string vault_password() const { return dir_.file("vault-password"); }
  std::string other_password() const { return dir_.file("other-password"); }
  std::string base_password() const { return dir_.file("base-password"); }

  // kess merge INTO FROM with their two password files; the base, if any,
  // has its own password.
  Outcome merge(const std::string& into, const std::string& into_password,
                const std::string& from, const std::string& from_password,
                const std::string& base, std::vector<std::string> more = {}) {
    // Always asks for --json, so callers can parse standard output; tests of the text report call
    // run_kess themselves. Both passwords are named, which lets a test swap the two vaults or hand
    // over a wrong one.
    std::vector<std::string> args = {"merge",
                                     into,
                                     from,
                                     "--json",
                                     "--password-file",
                                     into_password,
                                     "--other-password-file",
                                     from_password};
    // An empty base means a merge without one, and then neither base option is passed. Otherwise
    // the base must have been saved with kBasePassword.
    if (!base.empty()) {
      args.insert(args.end(),
                  {"--base", base, "--base-password-file", base_password()});
    }
    args.insert(args.end(), more.begin(), more.end());
    return run_kess(args);
  }

  TempDir dir_;
};

// Runs every case of the table twice, once into each vault. The first run is checked in full
// against the table, the second against the result of the first.
TEST_F(KessMergeTest, EachCaseGivesItsEntriesInBothDirections) {
  for (const MergeCase& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string vault = dir_.file("vault.kess");
    std::string other = dir_.file("other.kess");
    std::string base = c.has_base ? dir_.file("base.kess") : "";
    save(vault, c.vault, kVaultPassword);
    save(other, c.other, kOtherPassword);
    if (c.has_base) {
      save(base, c.base, kBasePassword);
    }
    // Kept to show that a merge only reads the vault it merges from. The second direction depends
    // on this too, since it uses the same file without writing it again.
    std::vector<uint8_t> other_before = read_file(other);

    Outcome run = merge(vault, vault_password(), other, other_password(), base);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    Json report = Json::parse(run.out);
    EXPECT_EQ(report.at("added"), c.added);
    EXPECT_EQ(report.at("updated"), c.updated);
    EXPECT_EQ(report.at("deleted"), c.deleted);
    EXPECT_EQ(report.at("conflicts"), c.conflicts);
    EXPECT_EQ(report.at("dry_run"), false);
    std::vector<kess_entry> merged = load(vault, kVaultPassword);
    expect_entries(merged, c.result);
    EXPECT_EQ(read_file(other), other_before) << "the other vault changed";

    // The same merge the other way round gives the same entries.
    save(vault, c.vault, kVaultPassword);
    // The first merge rewrote the vault, so it was saved again before this one; other still has
    // its original content.
    Outcome back =
        merge(other, other_password(), vault, vault_password(), base);
    ASSERT_EQ(back.exit_code, 0) << back.err;
    Json back_report = Json::parse(back.out);
    // Only the conflicts are compared, because the other counts depend on the direction: two
    // entries found only in the other vault count as 2 added one way and 0 the other.
    EXPECT_EQ(back_report.at("conflicts"), c.conflicts);
    std::vector<kess_entry> a = sorted_by_id(merged);
    std::vector<kess_entry> b = sorted_by_id(load(other, kOtherPassword));
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(fields_of(a[i]), fields_of(b[i]));
      // This takes in the conflict copies with their ids, so a copy must get the same id whichever
      // way the merge runs. A random id would fail here.
      EXPECT_TRUE(same_bytes(a[i], b[i]));
    }
  }
}

// Every kind of id at once, in vault orders that put a deleted entry
// first, in the middle and last, with and without a base, and with an id
// that fills its field (which no basic record can name): the vault kess
// saves holds merge_entries' result byte for byte, in its order.
TEST_F(KessMergeTest, TheSavedVaultIsThePlansResultInItsOrder) {
  // Pads the number to eight digits, so 5 gives 00000005-0000-4000-8000-000000000000. The 36
  // characters and the terminating zero fit in the buffer of 40.
  auto id_of = [](int i) {
    char id[40];
    snprintf(id, sizeof id, "%08d-0000-4000-8000-000000000000", i);
    return std::string(id);
  };
  // The title depends on the number alone, so versions of one entry differ in username, password,
  // notes and extension bytes but share id and title.
  auto at = [&](int i, const char* what, int64_t modified) {
    return version(id_of(i), "site " + std::to_string(i), what,
                   std::string("pw-") + what + std::to_string(i), modified);
  };
  std::map<int, kess_entry> base, mine, theirs;
  for (int i = 0; i < 10; ++i) {
    base[i] = at(i, "base", kTime);
  }
  // Both sides start as full copies of the base and are then edited, so entries 1 and 9, which are
  // not touched below, stand for those unchanged everywhere.
  mine = base;
  theirs = base;
  mine.erase(0);                           // deleted here, unchanged there
  mine[2] = at(2, "here", kTime + 10);     // changed here
  theirs[3] = at(3, "there", kTime + 10);  // changed there
  theirs.erase(4);                         // deleted there
  // Entries 5 and 6 are changed on both sides, with the newer time here for 5 and there for 6, so
  // each side wins once.
  mine[5] = at(5, "here", kTime + 30);     // changed on both sides
  theirs[5] = at(5, "there", kTime + 20);
  mine[6] = at(6, "here", kTime + 20);
  theirs[6] = at(6, "there", kTime + 30);
  mine[7] = at(7, "here", kTime + 10);  // changed here, deleted there
  theirs.erase(7);
  mine.erase(8);  // deleted here, changed there
  theirs[8] = at(8, "there", kTime + 10);
  mine[10] = at(10, "here", kTime);     // new on one side, on both alike, and
  theirs[11] = at(11, "there", kTime);  // on both with other content
  // One record is stored on both sides, so it is equal byte for byte and stands for an entry that
  // needs no merging although no base knows it.
  mine[12] = theirs[12] = at(12, "both", kTime);
  mine[13] = at(13, "here", kTime + 5);
  theirs[13] = at(13, "there", kTime + 6);

  struct Variant {
    const char* name;
    std::vector<int> vault_order;
    bool has_base;
    bool full_id;  // slot 9's id fills its field, in all three vaults
  };
  // Has to name every key of theirs, as a key left out would silently drop its record: ten from
  // the base less 4 and 7, plus 11, 12 and 13, makes eleven. The same holds for each vault_order,
  // where mine lacks 0 and 8 and adds 10, 12 and 13.
  const std::vector<int> other_order = {13, 9, 8, 0, 1, 3, 2, 11, 12, 5, 6};
  // Entry 4 is the one the merge deletes from the vault, being unchanged here and gone there. Its
  // place in vault_order gives the first three variants their names. Without a base there is no
  // sign of a deletion, and entry 4 stays.
  const Variant variants[] = {
      {"deleted first", {4, 1, 2, 3, 5, 10, 6, 7, 9, 12, 13}, true, false},
      {"deleted in the middle",
       {1, 2, 3, 5, 4, 10, 6, 7, 9, 12, 13},
       true,
       false},
      {"deleted last", {13, 12, 9, 7, 6, 10, 5, 3, 2, 1, 4}, true, false},
      {"no base", {4, 1, 2, 3, 5, 10, 6, 7, 9, 12, 13}, false, false},
      {"an id that fills its field",
       {4, 1, 2, 3, 5, 10, 6, 7, 9, 12, 13},
       true,
       true},
  };
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    // Takes the map by value, so the long id below is written into a copy and does not leak into
    // the next variant. at() throws for a number that has no record on that side.
    auto ordered = [&](std::map<int, kess_entry> records,
                       const std::vector<int>& order) {
      if (v.full_id) {
        // Fills the id with no terminating zero. All three vaults get the same id for entry 9, so
        // it is still matched as one unchanged entry.
        memset(records[9].id, '9', sizeof records[9].id);
      }
      std::vector<kess_entry> out;
      for (int i : order) {
        out.push_back(records.at(i));
      }
      return out;
    };
    // The reverse of the order in which the entries were made, so a merge that matched records by
    // position instead of by id would go wrong.
    std::vector<int> base_order = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
    std::vector<kess_entry> vault_records = ordered(mine, v.vault_order);
    std::vector<kess_entry> other_records = ordered(theirs, other_order);
    std::vector<kess_entry> base_records = ordered(base, base_order);
    std::string vault = dir_.file("vault.kess");
    std::string other = dir_.file("other.kess");
    std::string base_file = v.has_base ? dir_.file("base.kess") : "";
    save(vault, vault_records, kVaultPassword);
    save(other, other_records, kOtherPassword);
    if (v.has_base) {
      save(base_file, base_records, kBasePassword);
    }

    // Collects pointers and copies nothing, so the record vectors must stay alive and keep their
    // size until plan has been compared with the saved vault.
    auto refs = [](const std::vector<kess_entry>& records) {
      kess_cli::EntryRefs out;
      for (const kess_entry& record : records) {
        out.push_back(&record);
      }
      return out;
    };
    kess_cli::EntryRefs base_refs = refs(base_records);
    // Computes the expected result with the function under kess itself. This test therefore checks
    // that the plan reaches the file intact and in order; whether the plan is right is left to the
    // table of cases above.
    kess_cli::MergeResult plan = kess_cli::merge_entries(
        refs(vault_records), refs(other_records),
        v.has_base ? &base_refs : nullptr, {"vault", "other", "base"});

    Outcome run =
        merge(vault, vault_password(), other, other_password(), base_file);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // The binary must report as many changes as the plan has, so that nothing is dropped between
    // the plan and the report.
    EXPECT_EQ(Json::parse(run.out).at("changes").size(), plan.changes.size());
    std::vector<kess_entry> merged = load(vault, kVaultPassword);
    ASSERT_EQ(merged.size(), plan.entries.size());
    for (size_t i = 0; i < merged.size(); ++i) {
      SCOPED_TRACE("entry " + std::to_string(i));
      EXPECT_EQ(fields_of(merged[i]), fields_of(*plan.entries[i]));
      EXPECT_TRUE(same_bytes(merged[i], *plan.entries[i]));
    }
  }
}

// Entry A as kess writes it, with its tags in kess's rich-data area.
kess_entry rich_a(const std::string& username, const std::string& notes,
                  const std::vector<std::string>& tags, int64_t modified) {
  // Unlike version(), which fills the extension areas with arbitrary bytes, this stores data that
  // kess can read back. That makes the difference in a conflict: records from version() end up
  // with a copy, these are merged by field and keep the older version in the history.
  kess_entry entry = make_entry(kIdA, "mail", username, "https://mail");
  fill_field(entry.password, "pw-a");
  fill_field(entry.notes, notes);
  entry.created = kTime;
  entry.modified = modified;
  kess_cli::RichBox rich = kess_cli::new_rich();
  for (const std::string& tag : tags) {
    rich->tags.emplace_back(tag);
  }
  // Tags added to rich are not part of the entry until this call writes them into its extension
  // area.
  kess_cli::store_rich(entry, *rich);
  return entry;
}

// Copies the tags into plain strings, so they can be compared with the vectors in the tables.
std::vector<std::string> tags_of(const kess_cli::RichData& rich) {
  return std::vector<std::string>(rich.tags.begin(), rich.tags.end());
}

// Entry A changed on both sides, the other side's change the newer, merged
// through kess both ways: the same record comes out, the fields each side
// changed alone are both there, and a field changed on both sides (or any
// difference, without a base) keeps the older version in the history; a
// conflict copy only with --copies.
TEST_F(KessMergeTest, BothSidesChangedMergeFieldByFieldInBothDirections) {
  const std::vector<std::string> kMail = {"mail"};
  // One edit on each side of entry A and what must come of it. A null kept_username says that
  // nothing was lost and that the history has to be empty.
  struct FieldCase {
    const char* name;
    bool has_base;
    kess_entry vault;
    kess_entry other;
    std::vector<std::string> more;
    const char* action;
    std::string username, notes;
    std::vector<std::string> tags;
    const char* kept_username;  // the older version in the history; or none
  };
  // The base is alice, n0 and the tag mail. In the first case each side changed another field, so
  // both changes survive. Tags are merged one by one: home added here and mail removed there
  // leaves home. In the third case both changed username and the newer alice-2 wins, while n1,
  // changed on one side only, stays. Without a base nobody can tell who changed what, so the newer
  // record gives every field.
  const FieldCase cases[] = {
      {"different fields, with a base",
       true,
       rich_a("alice", "n1", kMail, kTime + 100),
       rich_a("alice-2", "n0", kMail, kTime + 200),
       {},
       "merged",
       "alice-2",
       "n1",
       kMail,
       nullptr},
      {"a tag added and another removed, with a base",
       true,
       rich_a("alice", "n0", {"mail", "home"}, kTime + 100),
       rich_a("alice", "n0", {}, kTime + 200),
       {},
       "merged",
       "alice",
       "n0",
       {"home"},
       nullptr},
      {"one field changed on both sides",
       true,
       rich_a("alice-1", "n1", kMail, kTime + 100),
       rich_a("alice-2", "n0", kMail, kTime + 200),
       {},
       "conflict",
       "alice-2",
       "n1",
       kMail,
       "alice-1"},
      {"no base",
       false,
       rich_a("alice-1", "n0", kMail, kTime + 100),
       rich_a("alice", "n2", kMail, kTime + 200),
       {},
       "conflict",
       "alice",
       "n2",
       kMail,
       "alice-1"},
  };
  const kess_entry base_a = rich_a("alice", "n0", kMail, kTime);
  std::string vault = dir_.file("vault.kess");
  std::string other = dir_.file("other.kess");
  for (const FieldCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string base = c.has_base ? dir_.file("base.kess") : "";
    if (c.has_base) {
      save(base, {base_a, kB0}, kBasePassword);
    }
    save(vault, {c.vault, kB0}, kVaultPassword);
    // B comes first in this file and second in the vault, so A has to be matched by its id. After
    // the merge A is still at index 0, its place in the vault.
    save(other, {kB0, c.other}, kOtherPassword);
    Outcome run =
        merge(vault, vault_password(), other, other_password(), base, c.more);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    Json change = Json::parse(run.out).at("changes").at(0);
    EXPECT_EQ(change.at("action"), c.action) << run.out;
    EXPECT_FALSE(change.contains("copy_id")) << run.out;
    std::vector<kess_entry> merged = load(vault, kVaultPassword);
    ASSERT_EQ(merged.size(), 2u) << "no conflict copy";
    const kess_entry& a = merged[0];
    EXPECT_EQ(text(a.username), c.username);
    EXPECT_EQ(text(a.notes), c.notes);
    // The merged record takes the later of the two times, even where part of its content comes
    // from the older side.
    EXPECT_EQ(a.modified, kTime + 200);
    kess_cli::RichBox rich = kess_cli::read_rich(a);
    EXPECT_EQ(tags_of(*rich), c.tags);
    if (c.kept_username == nullptr) {
      EXPECT_TRUE(rich->history.empty());
    } else {
      // Of the two versions the one from kTime + 100 lost, so that is the one expected in the
      // history, stored whole and with its own time.
      EXPECT_EQ(change.at("loser_kept_in"), "history");
      ASSERT_EQ(rich->history.size(), 1u);
      EXPECT_TRUE(rich->history[0].whole);
      EXPECT_EQ(std::string_view(rich->history[0].username), c.kept_username);
      EXPECT_EQ(rich->history[0].modified, kTime + 100);
    }

    // The merge above changed the vault, so its original version is written again before the other
    // direction runs.
    save(vault, {c.vault, kB0}, kVaultPassword);
    Outcome back =
        merge(other, other_password(), vault, vault_password(), base, c.more);
    ASSERT_EQ(back.exit_code, 0) << back.err;
    std::vector<kess_entry> there = sorted_by_id(load(other, kOtherPassword));
    ASSERT_EQ(there.size(), 2u);
    // The history lies in the extension area, so comparing all bytes also requires that both
    // directions record the same older version.
    EXPECT_TRUE(same_bytes(there[0], a)) << "the two directions differ";
  }

  // A merged entry after one the other side deleted: the vault's slots
  // from the deleted one on are written again, the merged record among
  // them.
  {
    // B is in the base and the vault but gone from other, so it is deleted and A moves from slot 1
    // to slot 0 while it is being merged. Notes from one side and username from the other show
    // that the moved record is the merged one.
    std::string base = dir_.file("base.kess");
    save(base, {kB0, base_a}, kBasePassword);
    save(vault, {kB0, rich_a("alice", "n1", kMail, kTime + 100)},
         kVaultPassword);
    save(other, {rich_a("alice-2", "n0", kMail, kTime + 200)}, kOtherPassword);
    Outcome run = merge(vault, vault_password(), other, other_password(), base);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    std::vector<kess_entry> merged = load(vault, kVaultPassword);
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(text(merged[0].username), "alice-2");
    EXPECT_EQ(text(merged[0].notes), "n1");
  }

  // Asked for copies, a conflict keeps the older version as a copy.
  save(vault, {rich_a("alice-1", "n0", kMail, kTime + 100)}, kVaultPassword);
  save(other, {rich_a("alice", "n2", kMail, kTime + 200)}, kOtherPassword);
  // The same conflict as the case without a base, but with --copies: the older version becomes a
  // second entry and the history of the winner stays empty.
  Outcome copies =
      merge(vault, vault_password(), other, other_password(), "", {"--copies"});
  ASSERT_EQ(copies.exit_code, 0) << copies.err;
  Json change = Json::parse(copies.out).at("changes").at(0);
  EXPECT_EQ(change.at("loser_kept_in"), "copy");
  std::vector<kess_entry> merged = load(vault, kVaultPassword);
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(text(merged[0].username), "alice");
  EXPECT_EQ(text(merged[1].username), "alice-1");
  EXPECT_TRUE(kess_cli::read_rich(merged[0])->history.empty());

  // The text report says where the older version went.
  save(vault, {rich_a("alice-1", "n0", kMail, kTime + 100)}, kVaultPassword);
  // The vault was restored just before, so the conflict arises again; other was only read and
  // needs no new save. run_kess is called directly because merge() would add --json.
  Outcome plain =
      run_kess({"merge", vault, other, "--password-file", vault_password(),
                "--other-password-file", other_password()});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_NE(plain.out.find("is kept in the entry's history"), std::string::npos)
      << plain.out;
}

TEST_F(KessMergeTest, AConflictReportsBothVersionsAndTheCopy) {
  std::string vault = dir_.file("vault.kess");
  std::string other = dir_.file("other.kess");
  save(vault, {kA1}, kVaultPassword);
  save(other, {kA2}, kOtherPassword);
  // Without a base any difference is a conflict. kA2 has the later time, so the other side wins
  // and the vault's kA1 becomes the copy.
  Outcome run = merge(vault, vault_password(), other, other_password(), "");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  Json change = Json::parse(run.out).at("changes").at(0);
  std::vector<kess_entry> merged = load(vault, kVaultPassword);
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(change.at("action"), "conflict");
  EXPECT_EQ(change.at("id"), kIdA);
  EXPECT_EQ(change.at("winner"), "other");
  EXPECT_EQ(change.at("copy_id"), text(merged[1].id));
  EXPECT_EQ(change.at("copy_title"), text(merged[1].title));
  EXPECT_EQ(change.at("copy_added"), true);
  // Both passwords of entry A begin with pw-a, so this one search shows that the report contains
  // neither of them.
  EXPECT_EQ(run.out.find("pw-a"), std::string::npos) << run.out;

  // Without --json: one line for the conflict naming the copy, a summary.
  save(vault, {kA1}, kVaultPassword);
  Outcome plain =
      run_kess({"merge", vault, other, "--password-file", vault_password(),
                "--other-password-file", other_password()});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  std::vector<std::string> lines = lines_of(plain.out);
  ASSERT_EQ(lines.size(), 2u) << plain.out;
  EXPECT_NE(lines[0].find("conflict"), std::string::npos);
  // The title comes from the first run. It is the same in this one, because it is made from the
  // loser's title and date, and the vault was saved again with the same record.
  EXPECT_NE(lines[0].find(text(merged[1].title)), std::string::npos);
  EXPECT_NE(lines[1].find("0 added, 0 updated, 0 deleted, 1 conflict"),
            std::string::npos)
      << lines[1];
}

TEST_F(KessMergeTest, MergingAgainAddsNoSecondCopyAndSavesNothing) {
  std::string vault = dir_.file("vault.kess");
  std::string other = dir_.file("other.kess");
  // The vault's version wins, so the other still holds the loser, and a
  // second merge meets the same conflict.
  save(vault, {kA2, kB0}, kVaultPassword);
  save(other, {kA1, kC0}, kOtherPassword);
  ASSERT_EQ(
      merge(vault, vault_password(), other, other_password(), "").exit_code, 0);
  // The four entries are kA2, B, C and the copy of kA1. The bytes of the file are kept so the
  // second merge can be shown to leave it alone.
  std::vector<uint8_t> once = read_file(vault);
  ASSERT_EQ(load(vault, kVaultPassword).size(), 4u);

  Outcome again = merge(vault, vault_password(), other, other_password(), "");
  ASSERT_EQ(again.exit_code, 0) << again.err;
  Json report = Json::parse(again.out);
  EXPECT_EQ(report.at("saved"), false);
  // The versions still differ, so the conflict is reported again. Its copy is already in the vault
  // unchanged, so copy_added is false and there is nothing to save.
  EXPECT_EQ(report.at("conflicts"), 1);
  EXPECT_EQ(report.at("changes").at(0).at("copy_added"), false);
  EXPECT_EQ(read_file(vault), once);

  // The other side, merging the result back, ends with the same four.
  Outcome back = merge(other, other_password(), vault, vault_password(), "");
  ASSERT_EQ(back.exit_code, 0) << back.err;
  std::vector<kess_entry> a = sorted_by_id(load(vault, kVaultPassword));
  std::vector<kess_entry> b = sorted_by_id(load(other, kOtherPassword));
  ASSERT_EQ(a.size(), 4u);
  ASSERT_EQ(b.size(), 4u);
  for (size_t i = 0; i < a.size(); ++i) {
    // After merging back, both vaults hold the same entries down to the id of the copy, so going
    // back and forth settles and does not pile up copies.
    EXPECT_TRUE(same_bytes(a[i], b[i])) << text(a[i].title);
  }
}

TEST_F(KessMergeTest, ACopyEditedSinceIsKeptAndTheLoserGetsAnotherCopy) {
  std::string vault = dir_.file("vault.kess");
  std::string other = dir_.file("other.kess");
  save(vault, {kA2}, kVaultPassword);
  save(other, {kA1}, kOtherPassword);
  ASSERT_EQ(
      merge(vault, vault_password(), other, other_password(), "").exit_code, 0);
  std::vector<kess_entry> merged = load(vault, kVaultPassword);
  ASSERT_EQ(merged.size(), 2u);
  // Someone edits the copy; the next merge must neither take it for the
  // loser's copy nor overwrite it.
  kess_entry edited = merged[1];
  // The edit leaves the id and title of the copy alone, so kess has to compare the content to
  // notice that this entry no longer holds what kA1 held.
  fill_field(edited.username, "edited copy");
  save(vault, {merged[0], edited}, kVaultPassword);
  Outcome again = merge(vault, vault_password(), other, other_password(), "");
  ASSERT_EQ(again.exit_code, 0) << again.err;
  Json change = Json::parse(again.out).at("changes").at(0);
  EXPECT_EQ(change.at("copy_added"), true);
  EXPECT_NE(change.at("copy_id"), text(edited.id));
  std::vector<kess_entry> now = load(vault, kVaultPassword);
  ASSERT_EQ(now.size(), 3u);
  EXPECT_TRUE(same_bytes(now[0], kA2));
  EXPECT_TRUE(same_bytes(now[1], edited));
  // The new copy has the same title as the edited one, since both are made from the title and date
  // of kA1; only the id sets them apart. It comes after the edited copy, which keeps its place and
  // its bytes.
  expect_entries({now[2]}, {copy_of(kA1)});
  EXPECT_EQ(text(now[2].id), change.at("copy_id"));
}

TEST_F(KessMergeTest, DryRunListsTheMergeAndLeavesTheFileAsItWas) {
  std::string vault = dir_.file("vault.kess");
  std::string other = dir_.file("other.kess");
  std::string base = dir_.file("base.kess");
  // Each kind of change occurs once: A was changed on both sides, B deleted on the other side and
  // C added there. The counts below must show all three even though nothing is written.
  save(base, {kA0, kB0}, kBasePassword);
  save(vault, {kA1, kB0}, kVaultPassword);
  save(other, {kA2, kC0}, kOtherPassword);
  std::vector<uint8_t> before = read_file(vault);
  Outcome run = merge(vault, vault_password(), other, other_password(), base,
                      {"--dry-run"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  Json report = Json::parse(run.out);
  EXPECT_EQ(report.at("dry_run"), true);
  EXPECT_EQ(report.at("saved"), false);
  EXPECT_EQ(report.at("added"), 1);
  EXPECT_EQ(report.at("deleted"), 1);
  EXPECT_EQ(report.at("conflicts"), 1);
  EXPECT_EQ(read_file(vault), before);

  Outcome plain =
      run_kess({"merge", vault, other, "--dry-run", "--password-file",
                vault_password(), "--other-password-file", other_password()});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_NE(plain.out.find("dry run, nothing saved"), std::string::npos)
      << plain.out;
  EXPECT_EQ(read_file(vault), before);
}

TEST_F(KessMergeTest, PasswordsOfTheOtherAndTheBase) {
  std::string vault = dir_.file("vault.kess");
  std::string other = dir_.file("other.kess");
  std::string base = dir_.file("base.kess");
  // Without --other-password-*, the vault's own password is tried on the
  // other; the base's comes here on one descriptor after the vault's.
  save(vault, {kB0}, kVaultPassword);
  save(other, {kA0, kB0}, kVaultPassword);
  save(base, {kB0}, kBasePassword);
  // Descriptor 3 carries two lines and is named by two options. The first line has to go to the
  // vault and the second to the base, so the vault's password must be read first and must not
  // swallow the rest. No option is given for other, which was saved with the vault's password.
  Outcome shared = run_kess(
      {"merge", vault, other, "--base", base, "--password-fd", "3",
       "--base-password-fd", "3"},
      "", {{3, std::string(kVaultPassword) + "\n" + kBasePassword + "\n"}});
  ASSERT_EQ(shared.exit_code, 0) << shared.err;
  expect_entries(load(vault, kVaultPassword), {as_is(kB0), as_is(kA0)});

  // A wrong password for the other, or one it needs and cannot be asked
  // for (no terminal), is refused and the vault is left as it was.
  save(other, {kC0}, kOtherPassword);
  std::vector<uint8_t> before = read_file(vault);
  // The base's password is handed over as the password of other, which it does not open. The
  // message must name the file that failed, since several files and passwords are in play.
  Outcome wrong = merge(vault, vault_password(), other, base_password(), "");
  EXPECT_EQ(wrong.exit_code, 4) << wrong.err;
  EXPECT_NE(wrong.err.find(other), std::string::npos) << wrong.err;
  // The vault's password is tried on other and fails, and with no terminal kess cannot ask for
  // another. The error has to name the option that would supply it.
  Outcome unasked =
      run_kess({"merge", vault, other, "--password-file", vault_password()});
  EXPECT_NE(unasked.exit_code, 0);
  EXPECT_NE(unasked.err.find("--other-password-file"), std::string::npos)
      << unasked.err;
  EXPECT_EQ(read_file(vault), before);
}

// Each password BASE may be tried with opens it in its turn: OTHER's own,
// then the vault's, or BASE's own given. A, deleted on the other side
// since BASE, goes from the vault only when BASE was read.
TEST_F(KessMergeTest, TheBaseOpensWithEachPasswordInItsTurn) {
  std::string vault = dir_.file("vault.kess");
  std::string other = dir_.file("other.kess");
  std::string base = dir_.file("base.kess");
  // Which password each file is saved with, and whether the base's is given on the command line.
  // Only the last case names it; in the others kess has to find it among the passwords it already
  // has.
  struct Case {
    const char* what;
    const char* other_password;  // OTHER's; given unless it is the vault's
    const char* base_password;   // BASE's
    bool base_given;
  };
  const Case cases[] = {
      {"OTHER's own", kOtherPassword, kOtherPassword, false},
      {"the vault's, after OTHER's", kOtherPassword, kVaultPassword, false},
      {"the vault's, also OTHER's", kVaultPassword, kVaultPassword, false},
      {"its own, given", kVaultPassword, kBasePassword, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    save(vault, {kA0, kB0}, kVaultPassword);
    save(other, {kB0}, c.other_password);
    save(base, {kA0, kB0}, c.base_password);
    std::vector<std::string> args = {"merge",         vault, other,
                                     "--base",        base,  "--password-file",
                                     vault_password()};
    // The option is left out when both vaults have the same password, so that kess has to try the
    // vault's password on other as well.
    if (strcmp(c.other_password, kVaultPassword) != 0) {
      args.insert(args.end(), {"--other-password-file", other_password()});
    }
    if (c.base_given) {
      args.insert(args.end(), {"--base-password-file", base_password()});
    }
    Outcome run = run_kess(args);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // An empty error output shows that a password tried in vain is not reported once a later one
    // opens the file. A is gone only because the base was read: without one, an entry found in the
    // vault alone is kept.
    expect_entries(load(vault, kVaultPassword), {as_is(kB0)});
  }
}

// A BASE that no password opens, or that is damaged, fails the merge and
// the git merge driver with its own message, and the vault is left as it
// was. OTHER's failure comes first, whatever is wrong with BASE.
TEST_F(KessMergeTest, ABaseThatDoesNotOpenFailsWithItsOwnMessage) {
  std::string vault = dir_.file("vault.kess");
  std::string other = dir_.file("other.kess");
  std::string base = dir_.file("base.kess");
  std::string cut = dir_.file("cut.kess");
  std::string altered = dir_.file("altered.kess");
  // Nothing writes this file, so opening it must fail with the system's own message for a missing
  // file.
  std::string missing = dir_.file("missing-password");
  save(vault, {kA0, kB0}, kVaultPassword);
  save(other, {kB0}, kOtherPassword);
  save(base, {kA0, kB0}, kBasePassword);
  std::vector<uint8_t> bytes = read_file(base);
  // The cut file is made from the first 200 bytes before the next line alters the buffer, so being
  // short is all that is wrong with it.
  write_file(cut, std::vector<uint8_t>(bytes.begin(), bytes.begin() + 200));
  // Flipping one bit near the end keeps the length, so the file still looks like a vault and fails
  // only when it is opened. kess cannot tell that from a wrong password, which is why one message
  // covers both.
  bytes[bytes.size() - 10] ^= 1;
  write_file(altered, bytes);
  const std::string none_opens =
      ": wrong master password or damaged vault file (no master password "
      "given so far opens it; give --base-password-file or "
      "--base-password-fd)\n";
  const std::string no_terminal =
      "kess: no terminal to ask for the master password of BASE; give "
      "--base-password-file or --base-password-fd\n";
  // driver chooses merge-driver over merge. passwords holds the options beyond the vault's own
  // password, and err is the complete expected error output, so it needs its final newline.
  struct Case {
    const char* what;
    bool driver;
    std::string base;
    std::vector<std::string> passwords;  // beyond the vault's own
    int exit_code;
    std::string err;
  };
  // merge without the base's password would have to ask for it, and without a terminal that ends
  // with code 1. The driver does not ask but reports that no password given so far opens the base,
  // with code 4. A file cut short gives 3 from both, since no password could help it. In the
  // fourth case the password of other is wrong and the base's file is missing, and only the first
  // of these is reported.
  const Case cases[] = {
      {"its password not given",
       false,
       base,
       {"--other-password-file", other_password()},
       1,
       no_terminal},
      {"a wrong password given",
       false,
       base,
       {"--other-password-file", other_password(), "--base-password-file",
        vault_password()},
       4,
       "kess: " + base + ": wrong master password or damaged vault file\n"},
      {"its password file missing",
       false,
       base,
       {"--other-password-file", other_password(), "--base-password-file",
        missing},
       3,
       "kess: cannot open " + missing +
           " for the master password of BASE: No such file or directory\n"},
      {"OTHER's password wrong, BASE's file missing",
       false,
       base,
       {"--other-password-file", vault_password(), "--base-password-file",
        missing},
       4,
       "kess: " + other + ": wrong master password or damaged vault file\n"},
      {"cut short",
       false,
       cut,
       {"--other-password-file", other_password(), "--base-password-file",
        base_password()},
       3,
       "kess: " + cut + " is not a vault file, or it is cut short\n"},
      {"altered, its password given",
       false,
       altered,
       {"--other-password-file", other_password(), "--base-password-file",
        base_password()},
       4,
       "kess: " + altered + ": wrong master password or damaged vault file\n"},
      {"altered, its password not given",
       false,
       altered,
       {"--other-password-file", other_password()},
       1,
       no_terminal},
      {"driver: its password not given",
       true,
       base,
       {"--other-password-file", other_password()},
       4,
       "kess: " + base + none_opens},
      {"driver: cut short",
       true,
       cut,
       {"--other-password-file", other_password()},
       3,
       "kess: " + cut + " is not a vault file, or it is cut short\n"},
      {"driver: altered",
       true,
       altered,
       {"--other-password-file", other_password()},
       4,
       "kess: " + altered + none_opens},
  };
  const std::vector<uint8_t> before = read_file(vault);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // merge takes the vault, then other, with the base as an option. The driver takes all three as
    // operands after the options, base first, in the order of git's %O, %A and %B.
    std::vector<std::string> args =
        c.driver
            ? std::vector<std::string>{"merge-driver"}
            : std::vector<std::string>{"merge", vault, other, "--base", c.base};
    args.insert(args.end(), {"--password-file", vault_password()});
    args.insert(args.end(), c.passwords.begin(), c.passwords.end());
    if (c.driver) {
      args.insert(args.end(), {c.base, vault, other});
    }
    Outcome run = run_kess(args);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(read_file(vault), before);
  }
}

TEST_F(KessMergeTest, ACopyTitleIsCutAtACharacterBoundary) {
  // One byte and 127 two-byte characters: 255 bytes, the most a title
  // holds. The copy's suffix takes 27, which leaves 228: the last of them
  // would split a character.
  std::string title = "x";
  // Each pass adds one two-byte character, so the title has 1 + 254 = 255 bytes. The single byte
  // in front makes every character start at an odd offset, which puts the cut at 228 in the middle
  // of one.
  for (int i = 0; i < 127; ++i) {
    title += "\xc3\xa9";
  }
  kess_entry mine = kA1;
  kess_entry theirs = kA2;
  fill_field(mine.title, title);
  fill_field(theirs.title, title);
  std::string vault = dir_.file("vault.kess");
  std::string other = dir_.file("other.kess");
  save(vault, {mine}, kVaultPassword);
  save(other, {theirs}, kOtherPassword);
  Outcome run = merge(vault, vault_password(), other, other_password(), "");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::vector<kess_entry> merged = load(vault, kVaultPassword);
  ASSERT_EQ(merged.size(), 2u);
  // mine is the older version and so the one copied; its date goes into the title. The space, the
  // brackets, the words and the ten characters of the date make 27 bytes.
  std::string suffix = " (conflict copy " + utc_date(mine.modified) + ")";
  std::string copy_title = text(merged[1].title);
  ASSERT_LE(copy_title.size(), 255u);
  // Makes sure that the subtraction below cannot wrap around if the title came out too short.
  ASSERT_GT(copy_title.size(), suffix.size());
  std::string kept = copy_title.substr(0, copy_title.size() - suffix.size());
  EXPECT_EQ(copy_title.substr(kept.size()), suffix);
  // 227 bytes are the x and 113 whole characters. Byte 228 would be the first half of the next
  // one, so it is dropped, and the copy's title ends up with 254 bytes, one fewer than would fit.
  EXPECT_EQ(kept, title.substr(0, 227));
}

}  // namespace
}  // namespace kess_test
