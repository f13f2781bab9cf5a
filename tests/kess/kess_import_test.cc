// kess import from the CSV exports of other password managers: the dialect
// told from the header row, every field of every row checked after the
// import, the summary, --dry-run, and all or nothing. The fixtures in
// fixtures/ hold quoted commas and quotes, line breaks inside fields and
// UTF-8 text.
#include "kessarin.h"

#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kess_support.h"
#include "test_util.h"

#include <nlohmann/json.hpp>

namespace kess_test {
namespace {

// The master password for every vault in this test. SetUp writes it with a newline to the file
// that kess reads through --password-file, and entries_in passes it to the library as it stands,
// so both ways of opening a vault rest on this one value.
constexpr char kMaster[] = "import master";
// ReadsEachDialectFieldByField looks for this value in created alone, then overwrites both times,
// so a row that expects the import time must put kNow in both. A negative value cannot be mistaken
// for one of the times the table spells out.
constexpr int64_t kNow = -1;  // stands for "the time of the import"

// The basic fields of an entry as plain strings, so that a table can spell them out and == can
// compare them all at once. The id and the extension areas are left out; the tests on tags, codes
// and custom fields read those through kess show instead. Since == takes in both times, a test
// that cannot predict them must copy them over first.
struct Fields {
  std::string title, username, password, url, notes;
  int64_t created = 0, modified = 0;
  bool operator==(const Fields&) const = default;
};

// N is deduced from the array, so this takes fixed-size fields and not pointers. strnlen stops at
// N, which keeps the read inside a field that is filled to its last byte and has no terminating
// zero.
template <size_t N>
std::string text(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

// Reads a vault through the library rather than through kess, so that what was stored is judged
// apart from what kess prints. Entries come in the order the library gives them. A failed open is
// recorded by the EXPECT and yields an empty list, so callers must check the size before they
// index.
std::vector<Fields> entries_in(const std::string& path) {
  kess_vault* vault = nullptr;
  EXPECT_EQ(kess_vault_open(kMaster, path.c_str(), &vault), KESS_OK);
  Vault owned(vault);
  std::vector<Fields> result;
  if (vault == nullptr) {
    return result;
  }
  kess_entry* entries = nullptr;
  size_t count = 0;
  EXPECT_EQ(kess_vault_get_entries(vault, &entries, &count), KESS_OK);
  Array<kess_entry> array(entries);
  for (size_t i = 0; i < count; ++i) {
    const kess_entry& e = entries[i];
    // text() copies each field into a std::string, so the result stays valid once the vault and
    // the entry array are gone at the end of the function. The order here must match the members
    // of Fields, which are filled by position.
    result.push_back({text(e.title), text(e.username), text(e.password),
                      text(e.url), text(e.notes), e.created, e.modified});
  }
  return result;
}

// kess repeats the path it was given in its summary, so a test that compares output must use this
// same string both as the argument and in the expected text.
std::string fixture(const std::string& name) {
  return std::string(KESS_FIXTURES) + "/" + name;
}

class KessImportTest : public ::testing::Test {
 protected:
  // The password file has to exist before init runs, because kess() names it in every call. A
  // failed ASSERT here makes gtest skip the test body, so no test runs against a vault that was
  // not made.
  void SetUp() override {
    write_text(dir_.file("master"), std::string(kMaster) + "\n");
    ASSERT_EQ(kess({"init", vault()}).exit_code, 0);
  }
  std::string vault() const { return dir_.file("v.kess"); }
  // Runs kess with the password option appended last, so callers list only the command, its
  // operands and its own options. The arguments are taken by value, which leaves a caller's vector
  // free to be used again.
  Outcome kess(std::vector<std::string> args) const {
    args.push_back("--password-file");
    args.push_back(dir_.file("master"));
    return run_kess(args);
  }

  // gtest makes a new fixture object for each test, so each test has its own directory, password
  // file and empty vault.
  TempDir dir_;
};

TEST_F(KessImportTest, ReadsEachDialectFieldByField) {
  // One export and what it must turn into. In summary the word FILE stands for the path of the
  // fixture, which is known only at run time; the loop puts it in.
  struct Row {
    const char* file;
    std::string summary;
    std::vector<Fields> entries;
  };
  // Times are Unix seconds in UTC: 1577836800 is 2020-01-01 00:00 and 1609459200 is 2021-01-01
  // 00:00. In the KeePassXC rows 1686808800 is 2023-06-15 06:00, which is what 08:00 at +02:00
  // comes to. The Bitwarden, Chrome and generic rows expect the import time in both fields.
  const Row rows[] = {
      {"bitwarden.csv",
       "imported 3 entries from FILE (Bitwarden CSV)\n"
       "1 of them not a login (a secure note): title and notes kept, no "
       "password\n"
       "kept as tags, TOTP and custom fields: folder, fields, login_totp\n"
       "ignored columns: favorite, reprompt\n",
       {{"Mail, work", "alice@example.com", "pa,ss\"wörd",
         "https://mail.example.com/login", "first line\r\nsecond line", kNow,
         kNow},
        {"Zürich notes", "", "", "", "Tür code: 4711\r\nKeller, links", kNow,
         kNow},
        // No name: the title is the url's host.
        {"bank.example", "bob", "s3cret", "https://bank.example:8443/x", "",
         kNow, kNow}}},
      {"chrome.csv",
       "imported 2 entries from FILE (Chrome/Chromium CSV)\n",
       {{"accounts.example.com", "smith, j", "hunter2",
         "https://accounts.example.com/signin", "line 1\nline 2 ✓", kNow, kNow},
        {"Grüße", "ünïcödé", "p\"q,r", "https://gruesse.example/", "", kNow,
         kNow}}},
      {"firefox.csv",
       "imported 2 entries from FILE (Firefox CSV)\n"
       "ignored columns: httpRealm, formActionOrigin, guid, timeLastUsed\n",
       {{"www.example.org", "jane", "pass,word", "https://www.example.org", "",
         1577836800, 1609459200},
        {"münchen.example", "", "line1\r\nline2",
         "https://user@münchen.example:8080/path", "", 1577836800,
         1577836800}}},
      {"keepassxc.csv",
       "imported 3 entries from FILE (KeePassXC CSV)\n"
       "kept as tags, TOTP and custom fields: Group, TOTP\n"
       "ignored columns: Icon\n",
       {{"Mail, private", "anna", "a,b\"c", "https://mail.example",
         "multi\nline ñ", 1577836800, 1714566896},
        // 08:00 at +02:00; with no creation time, created is modified.
        {"Ünïcode", "", "pw", "", "", 1686808800, 1686808800},
        // An offset west of UTC; a space for the T, fractions, no zone.
        {"Forum \"alt\"", "mo", "q,r", "https://forum.example", "", 1643861106,
         1646146800}}},
      {"generic.csv",
       "imported 2 entries from FILE (generic CSV)\n"
       "ignored columns: Category\n",
       {{"Bank \"Main\"", "", "x,y", "", "", kNow, kNow},
        {"Kühlschrank, Zettel\nzweite Zeile", "", "", "", "", kNow, kNow}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    // Each export goes into its own copy of the empty vault, so the entries found afterwards are
    // that file's rows alone and a title from one export cannot clash with a title from another.
    std::string path = dir_.file(std::string(row.file) + ".kess");
    write_file(path, read_file(vault()));
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    std::string csv = fixture(row.file);
    // The two clock readings bracket the run. An entry stamped with the import time must lie
    // between them, ends included, since the whole import may fit into one tick of the clock.
    int64_t before = kess_current_timestamp();
    Outcome run = kess({"import", path, csv});
    int64_t after = kess_current_timestamp();
    ASSERT_EQ(run.exit_code, 0) << run.err;
    std::string summary = row.summary;
    // Only the first FILE is replaced, and a summary without the word would make replace throw,
    // because find would return npos.
    summary.replace(summary.find("FILE"), 4, csv);
    EXPECT_EQ(run.out, summary);
    EXPECT_EQ(run.err, "");
    std::vector<Fields> stored = entries_in(path);
    ASSERT_EQ(stored.size(), row.entries.size());
    for (size_t i = 0; i < stored.size(); ++i) {
      Fields expected = row.entries[i];
      // The exact import time is unknown, so it is checked as a range, and modified must equal
      // created. The stored time then takes the place of kNow, so that the full comparison below
      // still covers every other field.
      if (expected.created == kNow) {
        EXPECT_GE(stored[i].created, before);
        EXPECT_LE(stored[i].created, after);
        EXPECT_EQ(stored[i].modified, stored[i].created);
        expected.created = expected.modified = stored[i].created;
      }
      EXPECT_EQ(stored[i], expected) << "entry " << i;
    }
  }
}

// Folders and groups become tags, TOTP columns one-time codes and
// Bitwarden's fields custom fields.
TEST_F(KessImportTest, FoldersTotpAndFieldsBecomeRichData) {
  // What show --json must report for one entry. An empty totp_secret means that the totp key is
  // missing altogether, not that it holds an empty string.
  struct Expected {
    std::string title;
    nlohmann::json tags;
    std::string totp_secret;  // base32, "" for none
    nlohmann::json fields;
  };
  // Brace depth decides the JSON type: a list of name and value pairs becomes an object, and a
  // further list around it an array of one object, as for the PIN field. An empty array has to be
  // written as json::array(), because {} would give null.
  const std::pair<const char*, std::vector<Expected>> files[] = {
      {"bitwarden.csv",
       {{"Mail, work", {"Work"}, "JBSWY3DPEHPK3PXP", nlohmann::json::array()},
        {"Zürich notes", nlohmann::json::array(), "", nlohmann::json::array()},
        {"bank.example",
         {"Private"},
         "",
         {{{"name", "PIN"}, {"value", "1234"}, {"secret", false}}}}}},
      {"keepassxc.csv",
       {{"Mail, private",
         {"Email"},
         "JBSWY3DPEHPK3PXP",
         nlohmann::json::array()},
        {"Ünïcode", nlohmann::json::array(), "", nlohmann::json::array()},
        {"Forum \"alt\"", {"Forum"}, "", nlohmann::json::array()}}},
  };
  for (const auto& [file, expected] : files) {
    SCOPED_TRACE(file);
    std::string path = dir_.file(std::string(file) + ".kess");
    write_file(path, read_file(vault()));
    ASSERT_EQ(kess({"import", path, fixture(file)}).exit_code, 0);
    Outcome listed = kess({"ls", path, "--json"});
    nlohmann::json rows = nlohmann::json::parse(listed.out);
    ASSERT_EQ(rows.size(), expected.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      // The ids are made during the import, so they are taken from ls. The check relies on ls
      // listing the entries in the order of the file's rows, as expected is indexed by the same i.
      std::string id = rows[i]["id"];
      nlohmann::json entry = nlohmann::json::parse(
          kess({"show", path, id, "--json", "--reveal"}).out);
      EXPECT_EQ(entry["title"], expected[i].title);
      EXPECT_EQ(entry["tags"], expected[i].tags) << i;
      if (expected[i].totp_secret.empty()) {
        EXPECT_FALSE(entry.contains("totp")) << i;
      } else {
        EXPECT_EQ(entry["totp"]["secret"], expected[i].totp_secret) << i;
      }
      EXPECT_EQ(entry["fields"], expected[i].fields) << i;
    }
  }
  // A TOTP value that is neither base32 nor otpauth:// is kept whole.
  write_text(dir_.file("steam.csv"),
             "name,login_password,login_totp\nGame,pw,steam://ABC\n");
  // The loop above worked on copies, so vault() is still empty here and the entry at index 0 of
  // the listing is the one just imported. The value has to be readable under the custom field name
  // TOTP, though the column is called login_totp.
  ASSERT_EQ(kess({"import", vault(), dir_.file("steam.csv")}).exit_code, 0);
  std::string id =
      nlohmann::json::parse(kess({"ls", vault(), "--json"}).out)[0]["id"];
  EXPECT_EQ(kess({"show", vault(), id, "--field", "TOTP"}).out,
            "steam://ABC\n");
}

// The detail lines must be the same as for a real import; only the first line changes to say that
// nothing was saved. Comparing the file's bytes catches any change to the file, not just added
// entries.
TEST_F(KessImportTest, DryRunSummarisesAndSavesNothing) {
  const std::vector<uint8_t> before = read_file(vault());
  Outcome run =
      kess({"import", vault(), fixture("keepassxc.csv"), "--dry-run"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "would import 3 entries from " + fixture("keepassxc.csv") +
                         " (KeePassXC CSV); nothing saved (dry run)\n"
                         "kept as tags, TOTP and custom fields: Group, TOTP\n"
                         "ignored columns: Icon\n");
  EXPECT_EQ(read_file(vault()), before);
}

// A row titled as a live entry is refused, dry run or not, unless
// --skip-existing or --update-existing says what to do with it; a title in
// the trash does not count.
TEST_F(KessImportTest, TakenTitlesAreRefusedSkippedOrUpdated) {
  write_text(dir_.file("pw"), "old\n");
  Outcome mail = kess({"add", vault(), "--title", "mail", "--username", "alice",
                       "--entry-password-file", dir_.file("pw")});
  ASSERT_EQ(mail.exit_code, 0) << mail.err;
  // The first 36 characters that add prints are the new entry's id: 32 hex digits and 4 hyphens.
  // The refusal text below quotes its first 8, and the last check looks the entry up by the whole
  // id.
  std::string mail_id = mail.out.substr(0, 36);
  ASSERT_EQ(kess({"add", vault(), "--title", "bank", "--generate"}).exit_code,
            0);
  // The removed bank entry stays in the vault file as trash. That is why the tables below still
  // expect it in second place, next to the newly imported bank with carol as its user.
  ASSERT_EQ(kess({"rm", vault(), "bank", "--yes"}).exit_code, 0);
  std::string csv = dir_.file("taken.csv");
  write_text(csv,
             "Title,Username,Password\nmail,bob,new\nbank,carol,b\n"
             "fresh,dave,f\n");
  std::string json = dir_.file("taken.json");
  ASSERT_EQ(kess({"export", vault(), json, "--json", "--yes"}).exit_code, 0);
  // The header counts as row 1, so the clashing mail row is row 2. The bank row is not counted,
  // since its namesake is in the trash, hence 1 row. The text names vault(), which the loop swaps
  // for the copy it really imports into.
  std::string refusal = "1 row of " + csv +
                        " has the title of a live entry of " + vault() +
                        ", the first " + csv + " row 2 (" +
                        mail_id.substr(0, 8) + " (mail)); nothing imported";
  // On success out_or_err must equal the whole output; on failure it only has to occur somewhere
  // in the error text.
  struct Row {
    std::vector<std::string> args;
    int exit_code;
    std::string out_or_err;       // standard output on success, else the error
    std::vector<Fields> entries;  // after; empty: the vault unchanged
  };
  const Row rows[] = {
      {{csv}, 5, refusal, {}},
      {{csv, "--dry-run"}, 5, refusal, {}},
      {{json}, 5, "row", {}},
      {{csv, "--skip-existing", "--update-existing"}, 1, "excludes", {}},
      {{csv, "--skip-existing", "--dry-run"},
       0,
       "would import 2 entries from " + csv +
           " (generic CSV); nothing saved (dry run)\n"
           "1 row with the title of an existing entry would be left out\n",
       {}},
      {{csv, "--skip-existing"},
       0,
       "imported 2 entries from " + csv +
           " (generic CSV)\n"
           "1 row with the title of an existing entry left out\n",
       {{"mail", "alice", "old", "", "", 0, 0},
        {"bank", "", "", "", "", 0, 0},
        {"bank", "carol", "b", "", "", 0, 0},
        {"fresh", "dave", "f", "", "", 0, 0}}},
      {{csv, "--update-existing"},
       0,
       "imported 2 entries from " + csv +
           " (generic CSV)\n"
           "1 row with the title of an existing entry updated it\n",
       {{"mail", "bob", "new", "", "", 0, 0},
        {"bank", "", "", "", "", 0, 0},
        {"bank", "carol", "b", "", "", 0, 0},
        {"fresh", "dave", "f", "", "", 0, 0}}},
  };
  // Taken after the add, rm and export calls, so every row starts again from the same live mail
  // and trashed bank, whatever the row before it did.
  const std::vector<uint8_t> original = read_file(vault());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args.size() > 1 ? row.args[1] : row.args[0]);
    std::string path = dir_.file("taken.kess");
    write_file(path, original);
    std::vector<std::string> args = {"import", path};
    args.insert(args.end(), row.args.begin(), row.args.end());
    Outcome run = kess(args);
    EXPECT_EQ(run.exit_code, row.exit_code) << run.err;
    if (row.exit_code == 0) {
      EXPECT_EQ(run.out, row.out_or_err);
    } else {
      std::string expected = row.out_or_err;
      // The refusal was written with the path of v.kess, but this run imports into taken.kess, so
      // the one path is replaced by the other. Messages that name no vault pass through unchanged.
      if (expected.find(vault()) != std::string::npos) {
        expected.replace(expected.find(vault()), vault().size(), path);
      }
      EXPECT_NE(run.err.find(expected), std::string::npos) << run.err;
    }
    // Refusals and dry runs leave entries empty and must not have changed a byte of the file.
    if (row.entries.empty()) {
      EXPECT_EQ(read_file(path), original);
      continue;
    }
    std::vector<Fields> stored = entries_in(path);
    ASSERT_EQ(stored.size(), row.entries.size());
    for (size_t i = 0; i < stored.size(); ++i) {
      Fields expected = row.entries[i];
      expected.created = stored[i].created;
      expected.modified = stored[i].modified;
      // The entry named bank without a username is the trashed one. Its password came from
      // --generate and cannot be written into the table, so the stored one is accepted as it is.
      if (expected.title == "bank" && expected.username.empty()) {
        expected.password = stored[i].password;  // generated
      }
      EXPECT_EQ(stored[i], expected) << i;
    }
  }
  // The entry updated keeps its id.
  std::string path = dir_.file("taken.kess");
  // The file still holds the result of the table's last row, the one with --update-existing,
  // because each row writes taken.kess afresh. That row has to stay last for this check to mean
  // anything.
  EXPECT_EQ(kess({"show", path, mail_id}).exit_code, 0);
}

// A field longer than anything an entry holds (its rich-data area, where
// custom fields go) is refused while the file is read, in any column, not
// only one that would be saved; one at that size is read.
TEST_F(KessImportTest, RefusesAFieldLongerThanAnEntryHolds) {
  constexpr size_t kMostAnEntryHolds = KESS_EXTENSION_B_SIZE - 10;
  struct Case {
    std::string name;
    std::string csv;
    int exit_code;
  };
  // The first file puts 1048576 bytes in a quoted Notes field, the second one byte too many in a
  // column that is not imported, and the third exactly the limit. The small row before the big one
  // in the first two shows that a good row is not kept when a later one is refused.
  const std::vector<Case> cases = {
      {"notes.csv",
       "Title,Password,Notes\nok,p,n\nbig,p,\"" +
           std::string(size_t{1} << 20, 'n') + "\"\n",
       7},
      {"unquoted.csv",
       "Title,Password,Extra\nok,p,x\nbig,p," +
           std::string(kMostAnEntryHolds + 1, 'x') + "\n",
       7},
      {"at-limit.csv",
       "Title,Password,Extra\nfits,p," + std::string(kMostAnEntryHolds, 'x') +
           "\n",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(dir_.file(c.name), c.csv);
    const std::vector<uint8_t> before = read_file(vault());
    Outcome run = kess({"import", vault(), dir_.file(c.name), "--dry-run"});
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    if (c.exit_code != 0) {
      // Row 3 because the header is row 1 and the short entry row 2.
      EXPECT_NE(run.err.find(c.name + " row 3: a field is over " +
                             std::to_string(kMostAnEntryHolds) +
                             " bytes, the most an entry holds; nothing "
                             "imported"),
                std::string::npos)
          << run.err;
    }
    EXPECT_EQ(read_file(vault()), before);
  }
}

TEST_F(KessImportTest, RefusesAFileThatIsNotWholeAndAddsNothing) {
  write_text(dir_.file("no-form.csv"), "site,login,secret\na,b,c\n");
  write_text(dir_.file("twice.csv"), "name,url,password,Password\na,b,c,d\n");
  // The first data row has a valid time in milliseconds and the second a negative one, so the
  // refusal comes after a row that could have been imported. The unchanged vault then shows that
  // the import is all or nothing.
  write_text(dir_.file("firefox-bad-time.csv"),
             "url,username,password,timeCreated\n"
             "https://a.example,a,p,1577836800000\n"
             "https://b.example,b,p,-5\n");
  struct Row {
    std::string file;
    std::string message;
  };
  // The fourth file's header has password and Password, which count as the same column since names
  // match whatever their case. The message for the third spells out the columns needed by every
  // form, so it changes whenever a form is added or its columns change.
  const Row rows[] = {
      {fixture("keepassxc-bad-time.csv"),
       "keepassxc-bad-time.csv row 3: the Last Modified column holds no time"},
      {dir_.file("firefox-bad-time.csv"),
       "firefox-bad-time.csv row 3: the timeCreated column holds no time"},
      {dir_.file("no-form.csv"),
       "the header row has no Title or Password column, so it is no generic "
       "CSV; kess reads these forms, with these columns at least: generic: "
       "Title and Password; Bitwarden: name and login_password; "
       "Chrome/Chromium: name and password; Firefox: url and password; "
       "KeePassXC: Title and Password"},
      {dir_.file("twice.csv"), "the header row has two Password columns"},
  };
  const std::vector<uint8_t> before = read_file(vault());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    // The empty string stands for a plain run. It is left out of the arguments below, since kess
    // would otherwise be handed an empty operand.
    for (const char* dry_run : {"", "--dry-run"}) {
      std::vector<std::string> args = {"import", vault(), row.file};
      if (*dry_run != '\0') {
        args.push_back(dry_run);
      }
      Outcome run = kess(args);
      EXPECT_EQ(run.exit_code, 1);
      EXPECT_EQ(run.out, "");
      EXPECT_NE(run.err.find(row.message), std::string::npos) << run.err;
      EXPECT_EQ(read_file(vault()), before);
    }
  }
}

// A file with more rows than the vault has room for is refused once the
// rows read pass that room: a row that is not CSV after them is never
// reached, and the refusal says where reading stopped.
TEST_F(KessImportTest, RefusesRowsPastTheRoomLeftBeforeReadingThemAll) {
  write_text(dir_.file("three.csv"), "Title,Password\na,1\nb,2\nc,3\n");
  ASSERT_EQ(kess({"import", vault(), dir_.file("three.csv")}).exit_code, 0);
  // The three entries just imported take up part of the limit, so the room left is smaller than
  // the limit and the messages must show both numbers.
  const size_t room = KESS_MAX_SAVED_ENTRIES - 3;
  std::string csv = "Title,Password\n";
  std::string json = "[";
  // The loop includes i == room, so it writes room + 1 entries, one more than fit. With a room of
  // 7 it would write t0 to t7, eight entries.
  for (size_t i = 0; i <= room; ++i) {
    csv += "t" + std::to_string(i) + ",p\n";
    json +=
        std::string(i == 0 ? "" : ",") + "{\"title\":\"t\",\"password\":\"p\"}";
  }
  csv += "not \"CSV\" here,p\nlast,p\n";
  json += "]";
  write_text(dir_.file("many.csv"), csv);
  write_text(dir_.file("many.json"), json);
  struct Case {
    std::string file;
    std::string message;
  };
  // In the CSV file entry k stands on row k + 1, after the header, so the first entry too many,
  // number room + 1, is on row room + 2: with a room of 7, row 9. The malformed row comes right
  // after it. The JSON refusal gives the total number of entries instead of a row.
  const Case cases[] = {
      {dir_.file("many.csv"),
       "many.csv has more rows than the " + std::to_string(room) + " that " +
           vault() + " has room for (a vault file holds at most " +
           std::to_string(KESS_MAX_SAVED_ENTRIES) +
           " entries): reading stopped at row " + std::to_string(room + 2) +
           "; nothing imported"},
      {dir_.file("many.json"),
       "many.json holds " + std::to_string(room + 1) +
           " entries, more than the " + std::to_string(room) +
           " that the vault has room for; nothing imported"},
  };
  const std::vector<uint8_t> before = read_file(vault());
  for (const Case& c : cases) {
    for (const char* dry_run : {"", "--dry-run"}) {
      SCOPED_TRACE(c.file + " " + dry_run);
      std::vector<std::string> args = {"import", vault(), c.file};
      if (*dry_run != '\0') {
        args.push_back(dry_run);
      }
      Outcome run = kess(args);
      // The same code for both formats and for a dry run, so a dry run tells beforehand that the
      // real import would not fit.
      EXPECT_EQ(run.exit_code, 7) << run.err;
      EXPECT_EQ(run.out, "");
      EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
      EXPECT_EQ(read_file(vault()), before);
    }
  }
}

}  // namespace
}  // namespace kess_test
