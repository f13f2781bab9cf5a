// The CSV forms of other password managers, told apart by their header rows,
// and their rows as records take them: titles, times, types and the columns
// that no record field takes.
#include "formats/csv_dialects.h"

#include <stdint.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "cli/errors.h"
#include "core_test_util.h"

namespace kess_cli {
namespace {

// This is exactly 19844 days of 86400 seconds, so a time of day can be added to it as plain
// seconds.
constexpr int64_t kMay1 = 1714521600;  // 2024-05-01 00:00:00 UTC

// The name given here is the one that the refusals in the last test must show, so the two change
// together.
CsvImport read(const std::string& text) {
  Secret secret;
  secret.append(text);
  return read_import_csv(secret, "in.csv");
}

// Each input is a header row and its newline with nothing after it, so the choice rests on the
// column names alone, and a file without records is read as an import with no rows, not refused.
TEST(CsvDialects, EachHeaderRowNamesItsDialect) {
  struct Case {
    const char* header;
    const char* dialect;
  };
  const Case cases[] = {
      {"Title,Password", "generic"},
      {"  TITLE , password ,Category", "generic"},  // any case, spaces around
      {"folder,favorite,type,name,notes,fields,reprompt,login_uri,"
       "login_username,login_password,login_totp",
       "Bitwarden"},
      {"name,login_password", "Bitwarden"},
      {"name,url,username,password,note", "Chrome/Chromium"},
      {"url,username,password,httpRealm,formActionOrigin,guid,timeCreated,"
       "timeLastUsed,timePasswordChanged",
       "Firefox"},
      {"Group,Title,Username,Password,URL,Notes,TOTP,Icon,Last Modified,"
       "Created",
       "KeePassXC"},
      // Both know all five names: the tie goes to the earlier dialect.
      {"Title,Username,Password,URL,Notes", "generic"},
      // KeePassXC knows one name more.
      {"Title,Password,Group", "KeePassXC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    CsvImport csv = read(std::string(c.header) + "\n");
    // A null dialect ends the test here, before the next line reads through it.
    ASSERT_NE(csv.dialect, nullptr);
    EXPECT_EQ(csv.dialect->name, c.dialect);
    EXPECT_TRUE(csv.rows.empty());
  }
}

TEST(CsvDialects, RowsGiveTheRecordFieldsTimesAndTypes) {
  // These times are in milliseconds and are cut, not rounded, to seconds: 1609459200999 becomes
  // 1609459200, although rounding would give 1609459201.
  CsvImport firefox = read(
      "url,username,password,timeCreated,timePasswordChanged\n"
      "https://www.example.org,jane,pw,1577836800000,1609459200999\n");
  ASSERT_EQ(firefox.rows.size(), 1u);
  const CsvRow& f = firefox.rows[0];
  // The header counts as row 1, so the first record is row 2.
  EXPECT_EQ(f.row, 2u);
  EXPECT_EQ(firefox.text(f.title), "www.example.org");  // from the url
  EXPECT_EQ(firefox.text(f.username), "jane");
  EXPECT_EQ(firefox.text(f.password), "pw");
  EXPECT_EQ(f.created, std::optional<int64_t>(1577836800));
  EXPECT_EQ(f.modified, std::optional<int64_t>(1609459200));

  // The quoted note holds a line break, which must not end the record: one row comes out, with the
  // break kept in its text.
  CsvImport keepass = read(
      "Title,Password,Notes,Created,Last Modified\n"
      "Mail,pw,\"two\nlines\",2024-05-01T12:34:56Z,\n");
  ASSERT_EQ(keepass.rows.size(), 1u);
  const CsvRow& k = keepass.rows[0];
  EXPECT_EQ(keepass.text(k.title), "Mail");
  EXPECT_EQ(keepass.text(k.notes), "two\nlines");
  // 12:34:56 is 43200 + 2040 + 56 = 45296 seconds after midnight.
  EXPECT_EQ(k.created,
            std::optional<int64_t>(kMay1 + 12 * 3600 + 34 * 60 + 56));
  // An empty time cell leaves the time unset; a 0 would read as 1970.
  EXPECT_EQ(k.modified, std::nullopt);

  CsvImport bitwarden = read(
      "type,name,login_password\n"
      "login,Mail,pw\n"
      "note,Diary,\n");
  // The note has no password but is still kept as a row, only marked as not being a login.
  ASSERT_EQ(bitwarden.rows.size(), 2u);
  EXPECT_TRUE(bitwarden.rows[0].login);
  EXPECT_FALSE(bitwarden.rows[1].login);
  EXPECT_EQ(bitwarden.rows[1].row, 3u);
}

TEST(CsvDialects, AnEmptyTitleIsTheHostOfTheUrl) {
  struct Case {
    const char* url;
    const char* title;
  };
  const Case cases[] = {
      {"https://www.example.org/login?next=/", "www.example.org"},
      {"https://jane:pw@mail.example.org:8443/inbox", "mail.example.org"},
      {"example.net/path", "example.net"},
      {"ftp://files.example.com#top", "files.example.com"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // The row begins with a comma, so its name is empty and the url is the only source for the
    // title.
    CsvImport csv = read(std::string("name,url,password\n,") + c.url + ",pw\n");
    ASSERT_EQ(csv.rows.size(), 1u);
    EXPECT_EQ(csv.text(csv.rows[0].title), c.title);
  }
}

TEST(CsvDialects, ColumnsNoRecordTakesAreKeptByNameAndRole) {
  CsvImport csv = read(
      "Group,Title,Password,TOTP,Icon,Colour\n"
      "Root/Work,Mail,pw,otpauth://totp/x?secret=GEZDGNBV,3,blue\n");
  ASSERT_EQ(csv.dialect->name, std::string_view("KeePassXC"));
  struct Expected {
    const char* name;
    ColumnRole role;
    const char* text;
  };
  const Expected expected[] = {
      {"Group", ColumnRole::kFolder, "Root/Work"},
      {"TOTP", ColumnRole::kTotp, "otpauth://totp/x?secret=GEZDGNBV"},
      {"Icon", ColumnRole::kOther, "3"},
      {"Colour", ColumnRole::kUnknown, "blue"},
  };
  // The file's ignored columns and each row's ignored cells share one index, in header order with
  // the columns that records take left out. Both sizes are asserted because the loop below indexes
  // both lists.
  ASSERT_EQ(csv.ignored.size(), std::size(expected));
  ASSERT_EQ(csv.rows.size(), 1u);
  const CsvRow& row = csv.rows[0];
  ASSERT_EQ(row.ignored.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(csv.ignored[i].name, expected[i].name);
    EXPECT_EQ(csv.ignored[i].role, expected[i].role);
    EXPECT_EQ(csv.text(row.ignored[i]), expected[i].text);
  }
  // A lookup by role finds the cell wherever its column stands, and gives an empty optional when
  // no column has that role.
  std::optional<CsvField> totp = csv.ignored_field(row, ColumnRole::kTotp);
  ASSERT_TRUE(totp.has_value());
  EXPECT_EQ(csv.text(*totp), expected[1].text);
  EXPECT_FALSE(csv.ignored_field(row, ColumnRole::kCustomFields).has_value());
}

TEST(CsvDialects, RefusalsNameTheFileRowAndColumn) {
  struct Case {
    const char* text;
    std::vector<std::string_view> named;
  };
  // TITLE repeats Title because case does not count in column names, and 12ab must be refused
  // whole, not read as the number 12.
  const Case cases[] = {
      {"colour,size\nblue,3\n", {"in.csv", "header"}},
      {"Title,Password,TITLE\na,b,c\n", {"in.csv", "two", "Title"}},
      {"Title,Password,Created\nMail,pw,yesterday\n",
       {"in.csv", "row 2", "Created"}},
      {"url,password,timeCreated\nhttps://a.example,pw,12ab\n",
       {"in.csv", "row 2", "timeCreated"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    expect_failure([&] { read(c.text); }, kExitUsage, c.named);
  }
}

}  // namespace
}  // namespace kess_cli
