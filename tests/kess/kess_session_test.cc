// kess end to end, scripted with --password-file and --password-fd: every
// command on a real vault file, whose content is then checked through the
// library. The suite's vault is made once by kess itself (init and three
// adds); tests that change a vault work on a copy of its bytes, and tests
// that need chosen ids, times or extension bytes build their vault with the
// library.
#include "kessarin.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kess_support.h"
#include "test_util.h"

#include <nlohmann/json.hpp>

namespace kess_test {
namespace {

using Json = nlohmann::json;

// Master password of the suite's vault, of every file save_vault_of makes, and of what entries_in
// opens by default. The password files and descriptors in the tests spell it from this constant,
// so changing it here keeps them in step.
constexpr char kPassword[] = "correct horse battery";
constexpr char kLower[] = "abcdefghijklmnopqrstuvwxyz";
constexpr char kUpper[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr char kDigits[] = "0123456789";
// The symbol class a generated password may draw from. Together with the two letter classes and
// the digits it makes an alphabet of 26 + 26 + 10 + 26 = 88 characters; a symbol missing here
// makes the generation tests fail now and then, not on every run.
constexpr char kSymbols[] = "!@#$%^&*()-_=+[]{}|;:,.<>?";

// The text fields of a record, read within their fields.
struct Fields {
  std::string id, title, username, password, url, notes;
  int64_t created = 0, modified = 0;
  // Compares all eight members, the two times included, so a test that can't predict an id or a
  // time has to overwrite it before comparing. The extension areas of kess_entry have no place
  // here, and equality of two Fields says nothing about them.
  bool operator==(const Fields&) const = default;
};

// Takes the array by reference so that N is its real size. strnlen stops at N, so a field filled
// to its last byte without a terminator is still read within bounds; bytes behind the first NUL
// are dropped.
template <size_t N>
std::string text(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

Fields fields_of(const kess_entry& entry) {
  // The order has to follow the declaration order of Fields. Six of the members are strings, so
  // two swapped ones would still compile and show up only as wrong comparisons.
  return {text(entry.id),       text(entry.title), text(entry.username),
          text(entry.password), text(entry.url),   text(entry.notes),
          entry.created,        entry.modified};
}

// Reads the file afresh through the library, so the result is what a kess run left on disk. A
// failed open is recorded as a test failure and gives an empty vector; callers that index the
// result therefore check its size first where a wrong count is possible.
std::vector<Fields> entries_in(const std::string& path,
                               const char* password = kPassword) {
  kess_vault* vault = nullptr;
  EXPECT_EQ(kess_vault_open(password, path.c_str(), &vault), KESS_OK) << path;
  Vault owned(vault);
  std::vector<Fields> result;
  // EXPECT_EQ above records the failure but goes on, so this return is what keeps a null vault
  // from the calls below. ASSERT_EQ can't be used here, because it returns without a value.
  if (vault == nullptr) {
    return result;
  }
  kess_entry* entries = nullptr;
  size_t count = 0;
  EXPECT_EQ(kess_vault_get_entries(vault, &entries, &count), KESS_OK);
  Array<kess_entry> array(entries);
  for (size_t i = 0; i < count; ++i) {
    // fields_of copies into std::string, so the result does not depend on the library's array,
    // which is held just for this call.
    result.push_back(fields_of(entries[i]));
  }
  return result;
}

// A vault file made by the library from |entries|.
void save_vault_of(const std::string& path,
                   const std::vector<kess_entry>& entries) {
  Vault vault = make_vault(kPassword);
  for (const kess_entry& entry : entries) {
    // A fatal assertion leaves this helper, not the test that called it. After a failed add
    // nothing is saved and the test runs on, to fail at its first use of the file.
    ASSERT_EQ(kess_vault_add_entry(vault.get(), &entry), KESS_OK);
  }
  ASSERT_EQ(kess_vault_save(vault.get(), path.c_str()), KESS_OK);
}

// Formats in the time zone of the test process. The comparison with the ls table holds as long as
// kess runs in the same zone.
std::string local_time(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm parts {};
  char text[32];
  localtime_r(&t, &parts);
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  return text;
}

// True for an empty password as well, so callers check the length separately. The test is by
// bytes, which fits the ASCII alphabets used here.
bool only_from(const std::string& password, const std::string& alphabet) {
  return password.find_first_not_of(alphabet) == std::string::npos;
}

bool has_any(const std::string& password, const char* set) {
  return password.find_first_of(set) != std::string::npos;
}

// Holds one temporary directory and one vault for the whole suite. The vault in it is read by many
// tests and written by none of them: a test that changes entries takes copy_of_vault or builds its
// own file under another name in dir_. Tests may run in any order, since each one writes the files
// it needs before using them.
class KessSessionTest : public ::testing::Test {
 protected:
  // The suite's vault, made by the library with chosen ids and times.
  static void SetUpTestSuite() {
    // Comes first because vault() and password_file() build their paths from dir_.
    dir_ = new TempDir;
    write_text(password_file(), std::string(kPassword) + "\n");
    // The first eight characters differ between the three ids, so ls shows exactly eight and
    // ids_[i].substr(0, 8) names one entry. The start of the first id, 3f6c1a2e, is also spelled
    // out in the message expected by the duplicate title test, so both change together.
    ids_ = {"3f6c1a2e-8b1d-4c3e-9f00-000000000001",
            "7d2e9b40-1c5a-4f7e-8a00-000000000002",
            "c41f0e77-5d3b-4a2c-b100-000000000003"};
    // The titles and urls carry commas, quotes and a letter beyond ASCII, which the CSV, JSON and
    // table output must bring through. Every url contains "example", and the search rows count on
    // that to find all three entries.
    std::vector<kess_entry> entries = {
        make_entry(ids_[0], "mail", "alice", "https://mail.example.com"),
        make_entry(ids_[1], "Bank, \"Main\"", "bob", "https://bank.example"),
        make_entry(ids_[2], "Zürich Tram", "\"quoted\"",
                   "https://x.example/?a=1,b=2")};
    fill_field(entries[0].password, "Gen3rated!pass");
    fill_field(entries[1].password, kGiven);
    fill_field(entries[1].notes, "line one\nline two");
    fill_field(entries[2].password, kViaFd);
    // The outer spaces and the CR LF inside would be lost by any trimming or line-end conversion,
    // so show, export and import are compared against this exact text.
    fill_field(entries[2].notes, " spaced \r\nsecond line ");
    for (size_t i = 0; i < entries.size(); ++i) {
      // Each entry gets its own times: entry 2 is created at 1700000002 and modified at
      // 1700086402, one day later. Times swapped between entries, or created mixed up with
      // modified, then fail a comparison.
      entries[i].created = kCreated + static_cast<int64_t>(i);
      entries[i].modified = kModified + static_cast<int64_t>(i);
    }
    save_vault_of(vault(), entries);
  }

  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
    ids_.clear();
  }

  static std::string vault() { return dir_->file("suite.kess"); }
  static std::string password_file() { return dir_->file("master"); }

  // kess with the suite's master password file.
  static Outcome kess(std::vector<std::string> args) {
    // Appends to its own copy of the arguments, so the option lands behind the command and
    // whatever the test gave. Tests that supply the master password some other way call run_kess
    // directly.
    args.push_back("--password-file");
    args.push_back(password_file());
    return run_kess(args);
  }

  // A copy of the suite's vault that a test may change.
  static std::string copy_of_vault(const std::string& name) {
    std::string path = dir_->file(name);
    // A copy byte for byte, so it opens with the same master password and starts with the same
    // salt as the suite's vault. Using a name again starts over from the original content.
    write_file(path, read_file(vault()));
    return path;
  }

  // Takes the JSON array of ls or search. An empty array gives an empty vector, while empty output
  // or an item without "id" throws, which GoogleTest reports as a failure; a silent kess can't
  // pass for one that found nothing.
  static std::vector<std::string> json_ids(const Outcome& run) {
    std::vector<std::string> ids;
    for (const Json& item : Json::parse(run.out)) {
      ids.push_back(item.at("id"));
    }
    return ids;
  }

  // The comma and the quote force quoting and doubling in CSV, and the ö takes two bytes in UTF-8.
  // The export test expects it written as "pa,ss""wörd".
  static constexpr char kGiven[] = "pa,ss\"wörd";
  static constexpr char kViaFd[] = "sp ace,\"q\"";
  static constexpr int64_t kCreated = 1700000000;
  static constexpr int64_t kModified = 1700086400;
  static TempDir* dir_;
  static std::vector<std::string> ids_;
};

TempDir* KessSessionTest::dir_ = nullptr;
std::vector<std::string> KessSessionTest::ids_;

TEST_F(KessSessionTest, InitAndAddStoreEntriesWithFreshIdsAndBothTimesNow) {
  std::string path = dir_->file("added.kess");
  write_text(dir_->file("given"), std::string(kGiven) + "\n");
  // Taken before the first command, and its partner after the last, so every stored time must lie
  // between the two whatever the speed of the runs.
  int64_t before = kess_current_timestamp();
  Outcome init = kess({"init", path});
  ASSERT_EQ(init.exit_code, 0) << init.err;
  EXPECT_EQ(init.out, "");
  // Also shows that the new file opens with the master password, since entries_in fails the test
  // when the open does.
  EXPECT_EQ(entries_in(path).size(), 0u);
  Outcome mail = kess({"add", path, "--title", "mail", "--username", "alice",
                       "--url", "https://mail.example.com", "--generate"});
  Outcome bank =
      kess({"add", path, "--title", "Bank, \"Main\"", "--username", "bob",
            "--url", "https://bank.example", "--notes", "line one\nline two",
            "--entry-password-file", dir_->file("given")});
  // The master and the entry password from one descriptor, line by line.
  Outcome tram =
      run_kess({"add", path, "--title", "Zürich Tram", "--notes",
                " spaced \r\nsecond line ", "--password-fd", "3",
                "--entry-password-fd", "3"},
               "", {{3, std::string(kPassword) + "\n" + kViaFd + "\n"}});
  int64_t after = kess_current_timestamp();
  std::vector<std::string> printed;
  // The outcomes are listed in the order of the adds. That makes printed[i] the id of stored[i],
  // as add puts a new entry behind the ones already there.
  for (const Outcome* run : {&mail, &bank, &tram}) {
    ASSERT_EQ(run->exit_code, 0) << run->err;
    EXPECT_EQ(run->err, "");
    ASSERT_EQ(run->out.size(), 37u) << run->out;  // the id and a newline
    printed.push_back(run->out.substr(0, 36));
  }

  std::vector<Fields> stored = entries_in(path);
  ASSERT_EQ(stored.size(), 3u);
  // Version 4 of a random UUID: the third group starts with 4 and the fourth with 8, 9, a or b,
  // the two places where the bits are fixed.
  const std::regex uuid_v4(
      "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (size_t i = 0; i < stored.size(); ++i) {
    SCOPED_TRACE(stored[i].title);
    EXPECT_EQ(stored[i].id, printed[i]);
    EXPECT_TRUE(std::regex_match(stored[i].id, uuid_v4));
    EXPECT_EQ(stored[i].created, stored[i].modified);
    EXPECT_GE(stored[i].created, before);
    EXPECT_LE(stored[i].created, after);
  }
  EXPECT_NE(stored[0].id, stored[1].id);
  EXPECT_EQ(stored[0].title, "mail");
  EXPECT_EQ(stored[0].username, "alice");
  EXPECT_EQ(stored[0].url, "https://mail.example.com");
  EXPECT_EQ(stored[0].notes, "");
  // Without --length a generated password has 20 characters. Its content is random, so just the
  // size and the alphabet can be checked.
  EXPECT_EQ(stored[0].password.size(), 20u);
  EXPECT_TRUE(only_from(stored[0].password,
                        std::string(kLower) + kUpper + kDigits + kSymbols));
  // The id comes from what add printed and both times from the stored created, as their range was
  // checked in the loop. All the other fields must match the command line to the byte.
  EXPECT_EQ(stored[1], (Fields{printed[1], "Bank, \"Main\"", "bob", kGiven,
                               "https://bank.example", "line one\nline two",
                               stored[1].created, stored[1].created}));
  EXPECT_EQ(stored[2].password, kViaFd);
  EXPECT_EQ(stored[2].notes, " spaced \r\nsecond line ");
}

TEST_F(KessSessionTest, LsListsEveryEntryInVaultOrder) {
  Outcome table = kess({"ls", vault()});
  ASSERT_EQ(table.exit_code, 0) << table.err;
  // One header line and three entries make the four lines expected next.
  std::vector<std::string> lines = lines_of(table.out);
  ASSERT_EQ(lines.size(), 4u) << table.out;
  EXPECT_EQ(lines[0].find("ID"), 0u);
  // The byte offset of the heading is also where each title has to start. Everything before it on
  // a row is ASCII, so bytes and columns agree up to that point.
  size_t title_column = lines[0].find("TITLE");
  const char* titles[] = {"mail", "Bank, \"Main\"", "Zürich Tram"};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(titles[i]);
    // The space behind the eighth character shows that the id was cut there and not printed
    // longer.
    EXPECT_EQ(lines[i + 1].substr(0, 9), ids_[i].substr(0, 8) + " ");
    EXPECT_EQ(lines[i + 1].find(titles[i]), title_column);
    // The last column is the last change, in local time.
    std::string modified = local_time(kModified + static_cast<int64_t>(i));
    // Measured from the end of the line, because the ü in "Zürich Tram" is two bytes wide in one
    // column and would shift any byte offset counted from the start.
    EXPECT_EQ(lines[i + 1].substr(lines[i + 1].size() - modified.size()),
              modified);
  }
  EXPECT_EQ(table.out.find("line one"), std::string::npos);  // no notes

  Outcome json = kess({"ls", vault(), "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  EXPECT_EQ(json_ids(json), ids_);
  Json first = Json::parse(json.out).at(0);
  EXPECT_EQ(first.at("title"), "mail");
  EXPECT_EQ(first.at("url"), "https://mail.example.com");
  // The listing leaves the key out altogether, so a script reading ls --json gets no password,
  // masked or otherwise.
  EXPECT_FALSE(first.contains("password"));
  // Checks the shape alone: a numeric offset such as +01:00 is wanted rather than a Z, and the
  // digits depend on the time zone of the machine.
  EXPECT_TRUE(std::regex_match(
      first.at("modified").get<std::string>(),
      std::regex(
          "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d[+-]\\d\\d:\\d\\d")));
}

TEST_F(KessSessionTest, SearchLooksInTheChosenFieldsInEitherCase) {
  struct Row {
    const char* name;
    std::vector<std::string> args;  // after search VAULT
    std::vector<size_t> expected;   // none: exit code 14
  };
  // The numbers in expected are positions in ids_, in vault order. By default title, username and
  // url are searched; --notes adds the notes to these, while --field narrows the search to the one
  // named. So "line" with --field notes finds entries 1 and 2, and "example" with --field username
  // finds none.
  const Row rows[] = {
      {"title", {"mail"}, {0}},
      {"case counts", {"MAIL"}, {}},
      {"ignore case", {"MAIL", "--ignore-case"}, {0}},
      {"username", {"bob"}, {1}},
      {"url", {"bank.example"}, {1}},
      {"several", {"example"}, {0, 1, 2}},
      {"notes are not searched", {"line one"}, {}},
      {"--notes adds the notes", {"line one", "--notes"}, {1}},
      {"--notes in either case",
       {"SECOND LINE", "--notes", "--ignore-case"},
       {2}},
      {"--field notes alone", {"line", "--field", "notes"}, {1, 2}},
      {"--field username leaves out the url",
       {"example", "--field", "username"},
       {}},
      {"--field url", {"example", "--field", "url"}, {0, 1, 2}},
      {"--field title", {"tram", "--field", "title", "--ignore-case"}, {2}},
      {"letters beyond ASCII folded", {"ZÜRICH", "--ignore-case"}, {2}},
      {"and exact without --ignore-case", {"ZÜRICH"}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args = {"search", vault(), "--json"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    Outcome run = kess(args);
    std::vector<std::string> expected;
    for (size_t i : row.expected) {
      expected.push_back(ids_[i]);
    }
    // No match is exit code 14, after an empty JSON array.
    EXPECT_EQ(run.exit_code, expected.empty() ? 14 : 0) << run.err;
    // With no match the output must still parse, as an empty array, or json_ids throws.
    EXPECT_EQ(json_ids(run), expected);
  }
  Outcome table = kess({"search", vault(), "Bank"});
  ASSERT_EQ(table.exit_code, 0) << table.err;
  // The header and the one matching row.
  ASSERT_EQ(lines_of(table.out).size(), 2u) << table.out;
  EXPECT_EQ(lines_of(table.out)[1].substr(0, 8), ids_[1].substr(0, 8));
  Outcome none = kess({"search", vault(), "nowhere"});
  EXPECT_EQ(none.exit_code, 14);
  // Without --json a search that finds nothing prints no header either; the message goes to
  // standard error, so a pipeline reads an empty stream.
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "kess: no entry matches nowhere\n");
}

// Case folding is Unicode's, through the whole text; bytes that are not
// UTF-8 match themselves only.
TEST_F(KessSessionTest, IgnoreCaseFoldsUnicodeAndKeepsStrayBytes) {
  const std::string arzte = "a0000000-0000-4000-8000-000000000001";
  const std::string strasse = "b0000000-0000-4000-8000-000000000002";
  const std::string raw = "c0000000-0000-4000-8000-000000000003";
  std::string path = dir_->file("folding.kess");
  // The bytes ff and fe occur nowhere in UTF-8, and a final e9 starts a sequence that isn't
  // completed, so the third title mixes stray bytes with plain letters that still fold.
  save_vault_of(path, {make_entry(arzte, "ärzte am Markt"),
                       make_entry(strasse, "Hauptstraße 1"),
                       make_entry(raw, "\xff\xfeRAW latin-1 caf\xe9")});
  struct Row {
    std::string text;
    bool ignore_case;
    std::vector<std::string> expected;
  };
  // "HAUPTSTRASSE" finds "Hauptstraße 1" because full case folding turns ß into ss; mapping letter
  // by letter would miss it. "CAF\xc9" must not find "caf\xe9": the two are É and é in Latin-1,
  // but as stray bytes they are just different values, although the letters before them fold.
  const Row rows[] = {
      {"ÄRZTE", true, {arzte}},
      {"ÄRZTE", false, {}},
      {"ärzte", false, {arzte}},
      {"HAUPTSTRASSE", true, {strasse}},
      {"\xfe"
       "raw",
       true,
       {raw}},
      // Both would be U+FFFD if stray bytes were replaced.
      {"\xfd"
       "raw",
       true,
       {}},
      {"CAF\xe9", true, {raw}},
      {"CAF\xc9", true, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    std::vector<std::string> args = {"search", path, row.text};
    if (row.ignore_case) {
      args.push_back("--ignore-case");
    }
    Outcome run = kess(args);
    EXPECT_EQ(run.exit_code, row.expected.empty() ? 14 : 0) << run.err;
    std::vector<std::string> lines = lines_of(run.out);
    // Nothing at all is printed without a match; otherwise a header and one line for each match,
    // here 1 + 1 = 2.
    ASSERT_EQ(lines.size(), row.expected.empty() ? 0 : 1 + row.expected.size())
        << run.out;
    for (size_t i = 0; i < row.expected.size(); ++i) {
      EXPECT_EQ(lines[i + 1].substr(0, 8), row.expected[i].substr(0, 8));
    }
  }
}

TEST_F(KessSessionTest, ShowMasksThePasswordUnlessRevealed) {
  std::string prefix = ids_[1].substr(0, 8);
  Outcome masked = kess({"show", vault(), prefix});
  ASSERT_EQ(masked.exit_code, 0) << masked.err;
  // Looks through the whole output, so the password may not slip out in some other row either.
  EXPECT_EQ(masked.out.find(kGiven), std::string::npos);
  // The mask has eight stars while the password has ten characters, so its length is not given
  // away. Labels are padded to ten columns: "password" plus two spaces, "title" plus five.
  EXPECT_NE(masked.out.find("password  ********\n"), std::string::npos);
  EXPECT_NE(masked.out.find("title     Bank, \"Main\"\n"), std::string::npos);
  // A second line of notes is indented by the same ten columns, which keeps it under the first.
  EXPECT_NE(masked.out.find("notes     line one\n          line two\n"),
            std::string::npos)
      << masked.out;
  EXPECT_NE(masked.out.find("id        " + ids_[1] + "\n"), std::string::npos);

  Outcome revealed = kess({"show", vault(), prefix, "--reveal"});
  ASSERT_EQ(revealed.exit_code, 0) << revealed.err;
  EXPECT_NE(revealed.out.find("password  " + std::string(kGiven) + "\n"),
            std::string::npos)
      << revealed.out;

  struct Row {
    const char* field;
    std::string expected;
  };
  // --field prints the bare value and one newline, with no label or indent, so that scripts can
  // take it as it is. Asking for the password by name counts as wanting to see it: no --reveal is
  // needed.
  const Row rows[] = {{"password", std::string(kGiven) + "\n"},
                      {"notes", "line one\nline two\n"},
                      {"id", ids_[1] + "\n"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.field);
    Outcome field = kess({"show", vault(), prefix, "--field", row.field});
    ASSERT_EQ(field.exit_code, 0) << field.err;
    EXPECT_EQ(field.out, row.expected);
  }

  Outcome json = kess({"show", vault(), ids_[2], "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  // JSON output drops the key instead of masking it, so a reader can't mistake a row of stars for
  // the password.
  EXPECT_FALSE(Json::parse(json.out).contains("password"));
  EXPECT_EQ(Json::parse(json.out).at("notes"), " spaced \r\nsecond line ");
  Outcome json_revealed =
      kess({"show", vault(), ids_[2], "--json", "--reveal"});
  ASSERT_EQ(json_revealed.exit_code, 0) << json_revealed.err;
  Json shown = Json::parse(json_revealed.out);
  EXPECT_EQ(shown.at("password"), kViaFd);
  EXPECT_EQ(shown.at("username"), "\"quoted\"");
  EXPECT_EQ(shown.at("title"), "Zürich Tram");
}

// An entry is named by its id, a unique prefix of it, its exact title or its
// title in any case, tried in that order; the first step that any entry
// answers decides.
TEST_F(KessSessionTest, EntriesAreFoundByIdPrefixOrTitleInThatOrder) {
  // Two ids share their first nine characters, so ls shows ten.
  const std::string a = "abcd1111-0000-4000-8000-000000000001";
  const std::string b = "abcd1111-9999-4000-8000-000000000002";
  // The sole id that starts with e, so a prefix of one letter is enough to name it.
  const std::string c = "ef001111-0000-4000-8000-000000000003";
  const std::string d = "12345678-0000-4000-8000-000000000004";
  const std::string e = "22345678-0000-4000-8000-000000000005";
  const std::string f = "32345678-0000-4000-8000-000000000006";
  const std::string g = "42345678-0000-4000-8000-000000000007";
  const std::string h = "52345678-0000-4000-8000-000000000008";
  const std::string k = "62345678-0000-4000-8000-000000000009";
  std::string path = dir_->file("lookup.kess");
  save_vault_of(
      path,
      {make_entry(a, "first"), make_entry(b, "second"), make_entry(c, "third"),
       make_entry(d, "Mail"), make_entry(e, "mail"), make_entry(f, "abcd"),
       make_entry(g, "Zürich"), make_entry(h, "twin"), make_entry(k, "twin")});

  Outcome table = kess({"ls", path});
  ASSERT_EQ(table.exit_code, 0) << table.err;
  std::vector<std::string> lines = lines_of(table.out);
  // The header and nine entries.
  ASSERT_EQ(lines.size(), 10u);
  // Ten characters and two spaces: at nine, "abcd1111-", both ids would still look alike.
  EXPECT_EQ(lines[1].substr(0, 12), "abcd1111-0  ");
  EXPECT_EQ(lines[2].substr(0, 12), "abcd1111-9  ");

  // The two result fields together choose the expected outcome: an id in found means exit code 0,
  // candidates alone mean 11 for an ambiguous name, and both empty mean 2 for a name nothing
  // answers.
  struct Row {
    std::string given;
    std::string found;                    // the id; empty: refused
    std::vector<std::string> candidates;  // listed when ambiguous
  };
  // Each step ends the lookup once it has an answer, even an ambiguous one. "abcd" starts two ids
  // and is refused there, without going on to the title "abcd". "mail" stops at the exact title e,
  // while "MAIL" has no exact title and reaches the last step, where d and e both answer. "Zurich"
  // finds nothing, as folding changes case and leaves the umlaut alone.
  const Row rows[] = {
      {"abcd1111-0", a, {}},
      {"abcd1111-9", b, {}},
      {"e", c, {}},
      {a, a, {}},
      {"abcd", "", {a, b}},  // a prefix first, though a title is "abcd"
      {"abcd1111-", "", {a, b}},
      {"third", c, {}},
      {"Mail", d, {}},  // the exact title before any case
      {"mail", e, {}},
      {"MAIL", "", {d, e}},
      {"ZÜRICH", g, {}},
      {"zürich", g, {}},
      {"twin", "", {h, k}},
      {"Zurich", "", {}},
      {"fourth", "", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.given);
    Outcome run = kess({"show", path, row.given, "--field", "id"});
    if (!row.found.empty()) {
      EXPECT_EQ(run.exit_code, 0) << run.err;
      EXPECT_EQ(run.out, row.found + "\n");
      continue;
    }
    EXPECT_EQ(run.out, "");
    if (row.candidates.empty()) {
      EXPECT_EQ(run.exit_code, 2);
      EXPECT_NE(run.err.find("no entry has " + row.given), std::string::npos)
          << run.err;
      continue;
    }
    EXPECT_EQ(run.exit_code, 11);
    EXPECT_NE(run.err.find("ambiguous"), std::string::npos) << run.err;
    // One line for the message and one for each candidate, so "twin" gives three.
    EXPECT_EQ(lines_of(run.err).size(), 1 + row.candidates.size()) << run.err;
    for (const std::string& id : row.candidates) {
      // The line break and indent in front, and the spaces behind, make sure that the full id
      // stands on a line of its own and isn't just quoted somewhere in the message.
      EXPECT_NE(run.err.find("\n  " + id + "  "), std::string::npos) << run.err;
    }
  }

  // Every command that names an entry takes a title, and a refused name
  // changes nothing.
  const std::vector<uint8_t> before = read_file(path);
  Outcome ambiguous = kess({"rm", path, "MAIL", "--yes"});
  EXPECT_EQ(ambiguous.exit_code, 11) << ambiguous.err;
  EXPECT_EQ(read_file(path), before);
  Outcome edited = kess({"edit", path, "zürich", "--username", "u"});
  ASSERT_EQ(edited.exit_code, 0) << edited.err;
  Outcome removed = kess({"rm", path, "third", "--purge", "--yes"});
  ASSERT_EQ(removed.exit_code, 0) << removed.err;
  std::vector<Fields> stored = entries_in(path);
  // Nine entries less the purged one. The failed rm before it must have taken nothing.
  ASSERT_EQ(stored.size(), 8u);
  for (const Fields& entry : stored) {
    EXPECT_NE(entry.id, c);
    // The entries were made without a username, so the one text "u" has to be on g, and any other
    // entry touched by the edit would show here.
    EXPECT_EQ(entry.username, entry.id == g ? "u" : "");
  }
}

// A password line ends at "\n" or "\r\n" (a file written on Windows); an
// entry password that no option gives comes from a pipe on standard input.
TEST_F(KessSessionTest, PasswordLinesLoseOneCrLfAndAPipeGivesTheEntryPassword) {
  std::string path = copy_of_vault("lines.kess");
  // The same master password with a Windows line end; if the CR stayed part of it, the vault would
  // not open.
  write_text(dir_->file("master-crlf"), std::string(kPassword) + "\r\n");
  Outcome listed = run_kess(
      {"ls", path, "--json", "--password-file", dir_->file("master-crlf")});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;

  struct Row {
    const char* name;
    std::vector<std::string> args;  // after add VAULT --title NAME
    std::string input;
    std::map<int, std::string> descriptors;
    std::string stored;
  };
  // The second line must not reach the password: an entry password is the first line of its
  // source.
  write_text(dir_->file("entry-crlf"), "crlf secret\r\nnext line\r\n");
  // Just the last CR belongs to the line end, so "two" with one CR remains. Stripping every CR
  // would change a password that really ends in one.
  write_text(dir_->file("entry-two-cr"), "two\r\r\n");
  write_text(dir_->file("notes-crlf"), "first\r\nlast\r\n");
  // In the descriptor row both passwords come through one pipe, so reading the first must stop at
  // its line end and leave the second line in place. All rows add to the same vault, and their
  // names serve as titles; they have to differ, since add refuses a title already in use.
  const Row rows[] = {
      {"entry file",
       {"--entry-password-file", dir_->file("entry-crlf"), "--password-file",
        dir_->file("master-crlf")},
       "",
       {},
       "crlf secret"},
      {"only one CR goes",
       {"--entry-password-file", dir_->file("entry-two-cr"), "--password-file",
        password_file()},
       "",
       {},
       "two\r"},
      {"one descriptor, two CRLF lines",
       {"--password-fd", "3", "--entry-password-fd", "3"},
       "",
       {{3, std::string(kPassword) + "\r\nfd secret\r\n"}},
       "fd secret"},
      {"a pipe on standard input",
       {"--password-file", password_file()},
       "piped secret\r\nnot read\n",
       {},
       "piped secret"},
      {"a pipe, with the notes from it after the password",
       {"--password-file", password_file(), "--notes-fd", "0"},
       "piped secret\nthe notes\n",
       {},
       "piped secret"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args = {"add", path, "--title", row.name};
    args.insert(args.end(), row.args.begin(), row.args.end());
    Outcome run = run_kess(args, row.input, row.descriptors);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    std::vector<Fields> stored = entries_in(path);
    EXPECT_EQ(stored.back().title, row.name);
    EXPECT_EQ(stored.back().password, row.stored);
  }
  // The password takes the first line of standard input and the notes all the rest, less the final
  // line end.
  EXPECT_EQ(entries_in(path).back().notes, "the notes");

  Outcome notes = kess({"edit", path, "a pipe on standard input",
                        "--notes-file", dir_->file("notes-crlf")});
  ASSERT_EQ(notes.exit_code, 0) << notes.err;
  Outcome asked =
      run_kess({"edit", path, "a pipe on standard input", "--ask-password",
                "--password-file", password_file()},
               "edited secret\n");
  ASSERT_EQ(asked.exit_code, 0) << asked.err;
  std::vector<Fields> stored = entries_in(path);
  // The copy starts with three entries, at 0 to 2, and the rows add 3 to 7, so the fourth row,
  // which both edits name by its title, is at 6. The notes file loses its last CR LF and keeps the
  // one in the middle.
  EXPECT_EQ(stored[6].notes, "first\r\nlast");
  EXPECT_EQ(stored[6].password, "edited secret");

  // With the master password on standard input, the entry password is not
  // taken from there: the terminal is asked, and there is none.
  const std::vector<uint8_t> before = read_file(path);
  Outcome both = run_kess({"add", path, "--title", "t", "--password-fd", "0"},
                          std::string(kPassword) + "\nentry\n");
  // The input does hold a second line, "entry", so success here would mean that it was taken as
  // the entry password after all.
  EXPECT_EQ(both.exit_code, 1);
  EXPECT_NE(both.err.find("no terminal to ask for the entry password"),
            std::string::npos)
      << both.err;
  EXPECT_EQ(read_file(path), before);
}

TEST_F(KessSessionTest, EditReplacesFieldsKeepsCreatedAndSetsModified) {
  // Random bytes everywhere, extension areas included: edit must carry
  // every byte it was not asked to change.
  kess_entry original = random_entry("0badc0de-0000-4000-8000-000000000001", 7);
  // Fixed times in the past, so a created that was reset and a modified that was left alone can
  // both be told from the time of the run.
  original.created = 1700000000;
  original.modified = 1700000001;
  kess_entry other = random_entry("0badc0de-0000-4000-8000-000000000002", 8);
  std::string path = dir_->file("edit.kess");
  save_vault_of(path, {original, other});

  int64_t before = kess_current_timestamp();
  // An empty --notes clears the field, whereas the username and url, which aren't mentioned, have
  // to stay as they are.
  Outcome run = kess({"edit", path, "0badc0de-0000-4000-8000-000000000001",
                      "--title", "renamed", "--notes", "", "--generate",
                      "--length", "12", "--no-symbols"});
  int64_t after = kess_current_timestamp();
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "");

  // Opened by hand instead of with entries_in, because the whole kess_entry is needed: Fields has
  // neither the extension areas nor the bytes behind a terminator.
  kess_vault* opened = nullptr;
  ASSERT_EQ(kess_vault_open(kPassword, path.c_str(), &opened), KESS_OK);
  Vault vault(opened);
  // An edit keeps the entry in its place and under its id.
  EXPECT_EQ(ids_in(vault.get()),
            (std::vector<std::string>{text(original.id), text(other.id)}));
  kess_entry edited;
  ASSERT_EQ(kess_vault_get_entry(vault.get(), original.id, &edited), KESS_OK);
  EXPECT_EQ(text(edited.title), "renamed");
  EXPECT_EQ(text(edited.notes), "");
  std::string password = text(edited.password);
  EXPECT_EQ(password.size(), 12u);
  EXPECT_TRUE(only_from(password, std::string(kLower) + kUpper + kDigits));
  EXPECT_EQ(edited.created, 1700000000);
  EXPECT_GE(edited.modified, before);
  EXPECT_LE(edited.modified, after);
  // Compares the full width of the field. The random bytes behind the terminator must survive too,
  // which a comparison of the text would not notice.
  EXPECT_EQ(memcmp(edited.username, original.username, sizeof edited.username),
            0);
  EXPECT_EQ(memcmp(edited.url, original.url, sizeof edited.url), 0);
  EXPECT_EQ(memcmp(edited.extension_a, original.extension_a,
                   sizeof edited.extension_a),
            0);
  EXPECT_EQ(memcmp(edited.extension_b, original.extension_b,
                   sizeof edited.extension_b),
            0);
  kess_entry untouched;
  ASSERT_EQ(kess_vault_get_entry(vault.get(), other.id, &untouched), KESS_OK);
  // The neighbouring entry is compared as one block of memory, times and extension areas included.
  EXPECT_EQ(memcmp(&untouched, &other, sizeof other), 0);

  // A given password replaces the generated one; nothing else moves.
  Outcome given = run_kess(
      {"edit", path, "0badc0de-0000-4000-8000-000000000001", "--username", "",
       "--password-fd", "3", "--entry-password-fd", "4"},
      "", {{3, std::string(kPassword) + "\n"}, {4, "new secret\nignored"}});
  ASSERT_EQ(given.exit_code, 0) << given.err;
  std::vector<Fields> stored = entries_in(path);
  ASSERT_EQ(stored.size(), 2u);
  // Descriptor 4 carried a second line, "ignored", which must not become part of the password.
  EXPECT_EQ(stored[0].password, "new secret");
  EXPECT_EQ(stored[0].username, "");
  EXPECT_EQ(stored[0].title, "renamed");
  EXPECT_EQ(stored[0].created, 1700000000);
}

TEST_F(KessSessionTest, RmPurgeDeletesOnlyThatEntry) {
  std::string path = copy_of_vault("rm.kess");
  // --purge deletes the entry outright; without it, rm would put the entry in the trash, as other
  // tests here rely on.
  Outcome run = kess({"rm", path, ids_[0].substr(0, 8), "--purge", "--yes"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "");
  std::vector<Fields> stored = entries_in(path);
  std::vector<Fields> expected = entries_in(vault());
  // The last entry moves into the freed slot.
  EXPECT_EQ(stored, (std::vector<Fields>{expected[2], expected[1]}));
  Outcome again = kess({"show", path, ids_[0]});
  EXPECT_EQ(again.exit_code, 2);
  EXPECT_NE(again.err.find("no entry has " + ids_[0] + " as its id"),
            std::string::npos)
      << again.err;
}

// A second live entry of a title would make every later lookup by it
// ambiguous: add and edit --title refuse it unless --allow-duplicate, and
// an entry in the trash or the entry itself does not count.
TEST_F(KessSessionTest, AddAndEditRefuseATitleALiveEntryHas) {
  std::string path = copy_of_vault("duplicates.kess");
  // Without --purge the entry stays in the file, in the trash. Its title is free again, which the
  // fifth row puts to use.
  ASSERT_EQ(kess({"rm", path, "Zürich Tram", "--yes"}).exit_code, 0);
  struct Row {
    std::vector<std::string> args;
    int exit_code;
  };
  // The rows share one vault and run in order, each on what the earlier ones left. Titles are
  // compared exactly, so "Mail" is accepted next to "mail". The last row makes the second live
  // "mail", and the lookup after the loop is ambiguous because of it; moved further up, it would
  // also make the edit of "mail" ambiguous.
  const Row rows[] = {
      {{"add", path, "--title", "mail", "--generate"}, 5},
      {{"edit", path, "Bank, \"Main\"", "--title", "mail"}, 5},
      {{"edit", path, "mail", "--title", "mail", "--username", "al"}, 0},
      {{"add", path, "--title", "Mail", "--generate"}, 0},
      {{"add", path, "--title", "Zürich Tram", "--generate"}, 0},
      {{"add", path, "--title", "mail", "--generate", "--allow-duplicate"}, 0},
  };
  for (const Row& row : rows) {
    std::vector<uint8_t> before = read_file(path);
    Outcome run = kess(row.args);
    EXPECT_EQ(run.exit_code, row.exit_code) << row.args[2] << run.err;
    if (row.exit_code == 5) {
      // The message names the holder by the short form of ids_[0] and its title, so the user can
      // see which entry is in the way.
      EXPECT_NE(run.err.find("the title mail is taken in " + path +
                             " by entry 3f6c1a2e (mail); nothing saved"),
                std::string::npos)
          << run.err;
      EXPECT_EQ(read_file(path), before);
    }
  }
  Outcome ambiguous = kess({"show", path, "mail"});
  EXPECT_EQ(ambiguous.exit_code, 11) << ambiguous.err;
}

// The master password comes from the same places for every command:
// --password-file or --password-fd, given before the command name or after
// it, else the file KESS_PASSWORD_FILE names, checked as any password file.
TEST_F(KessSessionTest, TheMasterPasswordComesFromTheSamePlacesEverywhere) {
  // Made with the option behind the command name. Every other accepted way must print exactly the
  // same listing.
  std::string listing = kess({"ls", vault()}).out;
  // An empty listing would let the comparisons below pass without showing anything.
  ASSERT_NE(listing, "");
  std::string readable = dir_->file("readable-master");
  write_text(readable, std::string(kPassword) + "\n");
  // Set explicitly, because the mode of a new file also depends on the umask, and the expected
  // message quotes 0644.
  ASSERT_EQ(chmod(readable.c_str(), 0644), 0);
  struct Row {
    std::vector<std::string> args;
    const char* setting;  // KESS_PASSWORD_FILE, or null: unset
    int exit_code;
    std::string err;  // in the error; "": none, and the listing printed
  };
  const Row rows[] = {
      {{"--password-file", password_file(), "ls", vault()}, nullptr, 0, ""},
      {{"--password-file=" + password_file(), "ls", vault()}, nullptr, 0, ""},
      {{"--allow-readable-password-file", "--password-file", readable, "ls",
        vault()},
       nullptr,
       0,
       ""},
      {{"ls", vault()}, "MASTER", 0, ""},
      {{"ls", vault()},
       "READABLE",
       1,
       readable + " holds the master password (KESS_PASSWORD_FILE) and users "
                  "other than its owner may read or write it (mode 0644)"},
      {{"ls", vault(), "--allow-readable-password-file"}, "READABLE", 0, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args[0] + (row.setting ? row.setting : ""));
    if (row.setting == nullptr) {
      // Clears a value that the shell running the tests may have set, which could otherwise supply
      // the password.
      unsetenv("KESS_PASSWORD_FILE");
    } else {
      std::string file =
          std::string(row.setting) == "MASTER" ? password_file() : readable;
      setenv("KESS_PASSWORD_FILE", file.c_str(), 1);
    }
    // Calls run_kess and not kess(), which would add --password-file and hide the place under
    // test.
    Outcome run = run_kess(row.args);
    // The setting belongs to the whole test process, so it is removed before the next row or test
    // can inherit it.
    unsetenv("KESS_PASSWORD_FILE");
    EXPECT_EQ(run.exit_code, row.exit_code) << run.err;
    if (row.err.empty()) {
      EXPECT_EQ(run.out, listing);
    } else {
      EXPECT_NE(run.err.find(row.err), std::string::npos) << run.err;
    }
  }
}

// A name that finds nothing is answered with the nearest titles of the
// same side of the trash (holding it, held by it, or a few edits away) and
// the hint to search.
TEST_F(KessSessionTest, NoMatchNamesTheNearestTitlesAndSearch) {
  std::string path = copy_of_vault("near.kess");
  ASSERT_EQ(kess({"rm", path, "Zürich Tram", "--yes"}).exit_code, 0);
  const std::string hint =
      "; kess search TEXT finds entries by part of a title, username or url";
  // Each row reaches a title in a different way: "mial" is a few edits from it, "bank" is held by
  // it in another case, "MAILS" holds it. "tram" would be held by "Zürich Tram", but that entry is
  // in the trash and a lookup among the live ones must not bring it up.
  const std::pair<const char*, std::string> rows[] = {
      {"mial", "; nearest titles: \"mail\"" + hint},
      {"bank", "; nearest titles: \"Bank, \"Main\"\"" + hint},
      {"MAILS", "; nearest titles: \"mail\"" + hint},
      {"tram", hint},  // only in the trash
      {"qqqqqqqq", hint},
  };
  for (const auto& [given, tail] : rows) {
    Outcome run = kess({"show", path, given});
    EXPECT_EQ(run.exit_code, 2) << given;
    // The tail ends in the newline, so a further title or any text behind the hint would fail the
    // row.
    EXPECT_NE(run.err.find(std::string("no entry has ") + given +
                           " as its id, the start of its id, or its title" +
                           tail + "\n"),
              std::string::npos)
        << run.err;
  }
}

TEST_F(KessSessionTest, PasswdKeepsTheEntriesUnderANewPasswordAndSalt) {
  std::string path = copy_of_vault("passwd.kess");
  std::vector<uint8_t> old_file = read_file(path);
  write_text(dir_->file("new-master"), "a new master\n");
  Outcome run =
      kess({"passwd", path, "--new-password-file", dir_->file("new-master")});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "");
  std::vector<uint8_t> new_file = read_file(path);
  // The same entries under another password take the same space, so a different size would mean
  // that something else was added or lost.
  ASSERT_EQ(new_file.size(), old_file.size());
  // The iterators are half open: from 12 up to but not including 44, which makes 32 bytes.
  EXPECT_FALSE(std::equal(old_file.begin() + 12, old_file.begin() + 44,
                          new_file.begin() + 12))
      << "the salt (bytes 12 to 43) is the old one";

  // kess() still passes the old master password, which now has to be refused with its own exit
  // code.
  Outcome old_password = kess({"ls", path});
  EXPECT_EQ(old_password.exit_code, 4);
  EXPECT_NE(old_password.err.find("wrong master password"), std::string::npos)
      << old_password.err;
  Outcome new_password =
      run_kess({"ls", path, "--password-file", dir_->file("new-master")});
  EXPECT_EQ(new_password.exit_code, 0) << new_password.err;
  // Equal in ids, order and both times: a change of the master password does not count as a change
  // of the entries.
  EXPECT_EQ(entries_in(path, "a new master"), entries_in(vault()));
}

// passwd shows the new password's zxcvbn score, and refuses a weak one
// (below 3 of 4) unless --allow-weak.
TEST_F(KessSessionTest, PasswdRefusesAWeakNewPasswordUnlessAllowed) {
  struct Row {
    const char* password;
    std::vector<std::string> extra;
    int exit_code;
    std::string err;
  };
  // The score line comes before the refusal, and the first row checks the two as one piece of
  // text. With --allow-weak the score is still shown, but the command goes through.
  const Row rows[] = {
      {"a",
       {},
       1,
       "new master password: zxcvbn score 0 of 4\nkess: the new master "
       "password is weak (zxcvbn score 0 of 4, 3 needed); nothing done "
       "(--allow-weak takes it)\n"},
      {"password1", {}, 1, "kess: the new master password is weak"},
      {"a", {"--allow-weak"}, 0, "new master password: zxcvbn score 0 of 4\n"},
      {"fjord quartz ember lantern 42",
       {},
       0,
       "new master password: zxcvbn score 4 of 4\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.password);
    // A fresh copy for each row, since an accepted row leaves the file under a new master password
    // and kess() could no longer open it.
    std::string path = copy_of_vault("weak.kess");
    chmod(path.c_str(), 0600);
    std::vector<uint8_t> before = read_file(path);
    write_text(dir_->file("new-master"), std::string(row.password) + "\n");
    std::vector<std::string> args = {"passwd", path, "--new-password-file",
                                     dir_->file("new-master")};
    args.insert(args.end(), row.extra.begin(), row.extra.end());
    Outcome run = kess(args);
    EXPECT_EQ(run.exit_code, row.exit_code) << run.err;
    EXPECT_NE(run.err.find(row.err), std::string::npos) << run.err;
    if (row.exit_code != 0) {
      EXPECT_EQ(read_file(path), before);
    }
  }
}

TEST_F(KessSessionTest, ExportThenImportGivesTheSameEntries) {
  std::string csv = dir_->file("export.csv");
  Outcome exported = kess({"export", vault(), csv});
  ASSERT_EQ(exported.exit_code, 0) << exported.err;
  EXPECT_EQ(exported.out, "");
  EXPECT_NE(exported.err.find("plain text"), std::string::npos);
  struct stat info {};
  ASSERT_EQ(stat(csv.c_str(), &info), 0);
  // The CSV holds the passwords in plain text, so no one but its owner may read it.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::string written = read_text(csv);
  // Cut after the first LF, so the CR LF at the end of the header is part of the comparison.
  EXPECT_EQ(written.substr(0, written.find('\n') + 1),
            "\"Title\",\"Username\",\"Password\",\"URL\",\"Notes\"\r\n");
  // Quotes inside a field are doubled. The line break within the notes stays a bare LF, while the
  // record itself ends in CR LF.
  EXPECT_NE(written.find("\"Bank, \"\"Main\"\"\",\"bob\",\"pa,ss\"\"wörd\","
                         "\"https://bank.example\",\"line one\nline two\""
                         "\r\n"),
            std::string::npos)
      << written;

  std::string copy = dir_->file("imported.kess");
  // Import adds to an existing vault, so an empty one is made first.
  ASSERT_EQ(kess({"init", copy}).exit_code, 0);
  Outcome imported = kess({"import", copy, csv});
  ASSERT_EQ(imported.exit_code, 0) << imported.err;
  EXPECT_EQ(imported.out,
            "imported 3 entries from " + csv + " (generic CSV)\n");
  std::vector<Fields> original = entries_in(vault());
  std::vector<Fields> stored = entries_in(copy);
  ASSERT_EQ(stored.size(), original.size());
  for (size_t i = 0; i < stored.size(); ++i) {
    SCOPED_TRACE(original[i].title);
    EXPECT_NE(stored[i].id, original[i].id);  // a fresh id
    EXPECT_EQ(stored[i].created, stored[i].modified);
    // The id and times of an import are new by design. With the original values put in, the
    // comparison below covers the title, username, password, url and notes.
    stored[i].id = original[i].id;
    stored[i].created = original[i].created;
    stored[i].modified = original[i].modified;
    EXPECT_EQ(stored[i], original[i]);
  }
}

// The id is the caller's handle on the new entry. If it can't be delivered, saving would leave an
// entry the caller doesn't know of, and a second attempt would add it again.
TEST_F(KessSessionTest, AddWritesTheIdBeforeItSavesAndSavesNothingIfItCannot) {
  std::string path = copy_of_vault("full-disk.kess");
  const std::vector<uint8_t> before = read_file(path);
  Outcome run = run_kess({"add", path, "--title", "t", "--generate",
                          "--password-file", password_file()},
                         "", {}, RunOptions{"/dev/full"});
  // On Linux, writing to /dev/full fails with "no space left on device", so a full disk is had
  // without filling one.
  EXPECT_EQ(run.exit_code, 3) << run.err;
  EXPECT_NE(run.err.find("kess: cannot write to standard output: No space "
                         "left on device; nothing saved"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(read_file(path), before);
}

TEST_F(KessSessionTest,
       TextFieldsComeFromFilesAndDescriptorsOffTheCommandLine) {
  std::string path = copy_of_vault("text-sources.kess");
  write_text(dir_->file("user"), "alice@example.com\n");
  write_text(dir_->file("empty-line"), "\n");
  // The master password, the entry password and then the notes, all on
  // standard input; the url from descriptor 3, without a final newline.
  Outcome added =
      run_kess({"add", path, "--title", "bank", "--username-file",
                dir_->file("user"), "--url-fd", "3", "--password-fd", "0",
                "--entry-password-fd", "0", "--notes-fd", "0"},
               std::string(kPassword) + "\n\nPIN 1234\nsecond line\n",
               {{3, "https://bank.example"}});
  ASSERT_EQ(added.exit_code, 0) << added.err;
  ASSERT_EQ(added.out.size(), 37u) << added.out;
  std::string id = added.out.substr(0, 36);
  std::vector<Fields> stored = entries_in(path);
  ASSERT_EQ(stored.size(), 4u);
  // Standard input is used up in the order master line, entry password line, notes. The empty
  // second line is therefore an empty password, not a missing one, and the notes keep their inner
  // line break but lose the last.
  EXPECT_EQ(stored[3], (Fields{id, "bank", "alice@example.com", "",
                               "https://bank.example", "PIN 1234\nsecond line",
                               stored[3].created, stored[3].created}));

  // A lone newline is an empty text, and clears the field.
  Outcome edited =
      kess({"edit", path, id, "--notes-file", dir_->file("empty-line"),
            "--url-file", dir_->file("empty-line")});
  ASSERT_EQ(edited.exit_code, 0) << edited.err;
  stored = entries_in(path);
  ASSERT_EQ(stored.size(), 4u);
  EXPECT_EQ(stored[3].notes, "");
  EXPECT_EQ(stored[3].url, "");
  // A field without an option of its own is left alone by the edit.
  EXPECT_EQ(stored[3].username, "alice@example.com");
}

TEST_F(KessSessionTest, ExportReplacesAFileOnlyWithForceAndLeavesNoTemporary) {
  std::string csv = dir_->file("replaced.csv");
  write_text(csv, "old\n");
  // Wider than 0600, so that the check after the forced export shows the mode was set and not
  // carried over from the old file.
  ASSERT_EQ(chmod(csv.c_str(), 0644), 0);
  Outcome refused = kess({"export", vault(), csv});
  EXPECT_EQ(refused.exit_code, 3) << refused.err;
  EXPECT_EQ(read_text(csv), "old\n");
  // Taken while the old CSV is there, so the replaced file is on both lists and a temporary left
  // behind would be an extra name on the second.
  std::vector<std::string> folder = list_dir(dir_->path());

  Outcome forced = kess({"export", vault(), csv, "--force"});
  ASSERT_EQ(forced.exit_code, 0) << forced.err;
  // rfind with position 0 tests whether the text starts with the header.
  EXPECT_EQ(read_text(csv).rfind("\"Title\",", 0), 0u);
  struct stat info {};
  ASSERT_EQ(stat(csv.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(list_dir(dir_->path()), folder);
}

TEST_F(KessSessionTest, ExportOverTheFileSizeLimitLeavesNoPlainTextBehind) {
  // A directory of its own, so the listing can be compared with an exact set of names.
  TempDir target;
  write_text(target.file("existing.csv"), "old\n");
  // A file-size limit below the CSV's size stops the write in its middle.
  for (bool force : {false, true}) {
    SCOPED_TRACE(force ? "over an existing file" : "to a new file");
    std::vector<std::string> args = {
        "export", vault(), target.file(force ? "existing.csv" : "new.csv"),
        "--password-file", password_file()};
    if (force) {
      args.push_back("--force");
    }
    // 64 bytes fall inside the first record: the header line takes 45 of them. A file cut off
    // there would already hold part of an entry.
    Outcome run = run_kess(args, "", {}, RunOptions{"", 64});
    EXPECT_EQ(run.exit_code, 3) << run.err;
    EXPECT_NE(run.err.find("over the file-size limit of this process (64 "
                           "bytes, ulimit -f)"),
              std::string::npos)
        << run.err;
    // One expectation serves both passes: new.csv must not exist after the first, and after the
    // second existing.csv stands with no temporary beside it.
    EXPECT_EQ(list_dir(target.path()),
              (std::vector<std::string>{"existing.csv"}));
    EXPECT_EQ(read_text(target.file("existing.csv")), "old\n");
  }
}

TEST_F(KessSessionTest, AddToAFullVaultIsRefusedWithTheLimit) {
  // A vault file holds at most KESS_MAX_SAVED_ENTRIES entries; this one
  // holds that many (about 2 GB).
  TempDir full;
  std::string path = full.file("full.kess");
  {
    // The inner block lets go of this vault before kess opens the file, so the two are not in
    // memory at the same time.
    Vault vault = make_vault(kPassword);
    for (size_t i = 0; i < KESS_MAX_SAVED_ENTRIES; ++i) {
      char id[40];
      // The counter fills the first group as eight hex digits, 00000000, 00000001 and so on, which
      // keeps the ids distinct. An id takes 36 characters and a terminator, within the 40
      // available.
      snprintf(id, sizeof id, "%08zx-0000-4000-8000-000000000000", i);
      kess_entry entry = make_entry(id, "t");
      ASSERT_EQ(kess_vault_add_entry(vault.get(), &entry), KESS_OK);
    }
    ASSERT_EQ(kess_vault_save(vault.get(), path.c_str()), KESS_OK);
  }
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  Outcome run = kess({"add", path, "--title", "one more", "--generate"});
  EXPECT_EQ(run.exit_code, 7) << run.err;
  // No id may be printed for an entry that was not saved.
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("kess: the vault is full: a vault file holds at "
                         "most " +
                         std::to_string(KESS_MAX_SAVED_ENTRIES) + " entries"),
            std::string::npos)
      << run.err;
  // A save replaces the file by a new one: the same inode, size and time
  // mean it is the file as it was.
  struct stat after {};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_size, before.st_size);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  // Nothing but the vault and the lock file that every writer takes.
  EXPECT_EQ(list_dir(full.path()),
            (std::vector<std::string>{"full.kess", "full.kess.lock"}));
}

TEST_F(KessSessionTest, ImportReadsTheCsvOfOtherManagers) {
  // A byte order mark, columns in another order and case, a column kess
  // does not know, LF line ends, unquoted fields, a quoted field with a
  // line break and doubled quotes, and no line end after the last record.
  std::string csv = dir_->file("other.csv");
  // Values follow the header, not a fixed order: in the second record "Mail" falls under Group and
  // is dropped, "Beta" is the title, and the last field, the username, is empty. The third record
  // has six empty fields.
  write_text(csv,
             "\xEF\xBB\xBFurl,Notes,Group,title,PASSWORD,username\n"
             "https://a.example,,Web,Alpha,pw1,ann\n"
             "\"https://b.example/?x=1,y=2\",\"say \"\"hi\"\"\nand go\","
             "Mail,Beta, spaced ,\n"
             ",,,,,");
  std::string path = dir_->file("other.kess");
  ASSERT_EQ(kess({"init", path}).exit_code, 0);
  Outcome run = kess({"import", path, csv});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::vector<Fields> stored = entries_in(path);
  ASSERT_EQ(stored.size(), 3u);
  // Import gives ids and times that can't be predicted, so they are blanked before the records are
  // compared.
  auto without_id = [](Fields f) {
    f.id.clear();
    f.created = f.modified = 0;
    return f;
  };
  EXPECT_EQ(without_id(stored[0]),
            (Fields{"", "Alpha", "ann", "pw1", "https://a.example", "", 0, 0}));
  // The spaces around the unquoted password are part of it, and the comma in the quoted url does
  // not split the field.
  EXPECT_EQ(without_id(stored[1]),
            (Fields{"", "Beta", "", " spaced ", "https://b.example/?x=1,y=2",
                    "say \"hi\"\nand go", 0, 0}));
  // A record of nothing but commas still becomes an entry, with every text empty.
  EXPECT_EQ(without_id(stored[2]), (Fields{}));
}

TEST_F(KessSessionTest, GenPrintsPasswordsOfTheChosenLengthAndClasses) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    size_t length;
    std::string alphabet;
  };
  const std::string all = std::string(kLower) + kUpper + kDigits + kSymbols;
  // The rows cover the default length, a short one, 1023 characters, and classes switched off.
  // Each alphabet lists just the classes left on, so a character from an excluded class fails the
  // row.
  const Row rows[] = {
      {"default", {}, 20, all},
      {"shortest", {"--length", "8"}, 8, all},
      {"longest an entry holds", {"--length", "1023"}, 1023, all},
      {"digits only",
       {"--no-upper", "--no-lower", "--no-symbols", "--length", "30"},
       30,
       kDigits},
      {"no symbols",
       {"--no-symbols"},
       20,
       std::string(kLower) + kUpper + kDigits},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args = {"gen"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    // Generating needs no vault, so no master password is given.
    Outcome run = run_kess(args);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    ASSERT_EQ(run.out.size(), row.length + 1);
    EXPECT_EQ(run.out.back(), '\n');
    // Checks that nothing outside the alphabet appears, not that every class does; a plain draw
    // may lack one.
    EXPECT_TRUE(only_from(run.out.substr(0, row.length), row.alphabet))
        << run.out;
  }
  // Eight characters from four classes miss one in about half the draws;
  // --every-class never does.
  for (int i = 0; i < 12; ++i) {
    Outcome run = run_kess({"gen", "--length", "8", "--every-class", "--json"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    std::string password = Json::parse(run.out).at("password");
    ASSERT_EQ(password.size(), 8u);
    EXPECT_TRUE(has_any(password, kLower) && has_any(password, kUpper) &&
                has_any(password, kDigits) && has_any(password, kSymbols))
        << password;
  }
}

}  // namespace
}  // namespace kess_test
