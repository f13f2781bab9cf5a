// What kess writes for people never carries a character that moves the
// cursor, restyles the terminal, or reorders or hides text: entry text and
// file names alike come out as visible escapes, and plain text unchanged.
#include "kessarin.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kess_support.h"
#include "test_util.h"

namespace kess_test {
namespace {

constexpr char kPassword[] = "correct horse battery";
constexpr char kOddId[] = "\x1b[31mfff-0000-4000-8000-000000000000";

// A character and how kess shows it, in text and in JSON. JSON escapes are
// exact: a program reads the character itself.
struct Shown {
  const char* name;
  std::string raw;
  std::string escaped;
  std::string json;  // inside a JSON string
};

const std::vector<Shown>& characters() {
  static const std::vector<Shown> table = {
      {"escape", "\x1b", "\\x1b", "\\u001b"},
      {"C1 control sequence introducer", "\xc2\x9b", "\\xc2\\x9b", "\\u009b"},
      {"right-to-left override", "\xe2\x80\xae", "\\xe2\\x80\\xae", "\\u202e"},
      {"left-to-right isolate", "\xe2\x81\xa6", "\\xe2\\x81\\xa6", "\\u2066"},
      {"pop directional isolate", "\xe2\x81\xa9", "\\xe2\\x81\\xa9", "\\u2069"},
      {"Arabic letter mark", "\xd8\x9c", "\\xd8\\x9c", "\\u061c"},
      {"zero width space", "\xe2\x80\x8b", "\\xe2\\x80\\x8b", "\\u200b"},
      {"right-to-left mark", "\xe2\x80\x8f", "\\xe2\\x80\\x8f", "\\u200f"},
      {"word joiner", "\xe2\x81\xa0", "\\xe2\\x81\\xa0", "\\u2060"},
      {"byte order mark", "\xef\xbb\xbf", "\\xef\\xbb\\xbf", "\\ufeff"},
      {"interlinear annotation anchor", "\xef\xbf\xb9", "\\xef\\xbf\\xb9",
       "\\ufff9"},
      {"soft hyphen", "\xc2\xad", "\\xc2\\xad", "\\u00ad"},
      {"language tag", "\xf3\xa0\x80\x81", "\\xf3\\xa0\\x80\\x81",
       "\\udb40\\udc01"},
      {"line separator", "\xe2\x80\xa8", "\\xe2\\x80\\xa8", "\\u2028"},
      {"accented letter", "\xc3\xa9", "\xc3\xa9", "\xc3\xa9"},
      {"wide letters", "\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac",
       "\xe6\x97\xa5\xe6\x9c\xac"},
  };
  return table;
}

std::string id_of(size_t i) {
  std::string number = std::to_string(i);
  return "e5c0" + std::string(4 - number.size(), '0') + number +
         "-0000-4000-8000-000000000000";
}

class KessEscapesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    Vault vault = make_vault(kPassword);
    for (size_t i = 0; i < characters().size(); ++i) {
      // Every entry has the same weak password, so that check lists all.
      kess_entry entry =
          make_entry(id_of(i), "a" + characters()[i].raw + "b", "user", "");
      fill_field(entry.password, "weak");
      ASSERT_EQ(kess_vault_add_entry(vault.get(), &entry), KESS_OK);
    }
    // An id is bytes too: this one starts with an escape sequence.
    kess_entry odd_id = make_entry(kOddId, "odd id", "user", "");
    fill_field(odd_id.password, "weak");
    ASSERT_EQ(kess_vault_add_entry(vault.get(), &odd_id), KESS_OK);
    ASSERT_EQ(kess_vault_save(vault.get(), vault_path().c_str()), KESS_OK);
    write_text(dir_->file("master"), std::string(kPassword) + "\n");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static std::string vault_path() { return dir_->file("vault.kess"); }
  static std::string master() { return dir_->file("master"); }

  static TempDir* dir_;
};

TempDir* KessEscapesTest::dir_ = nullptr;

TEST_F(KessEscapesTest, EntryTextIsEscapedWhereverItIsShown) {
  Outcome check =
      run_kess({"check", vault_path(), "--password-file", master()});
  ASSERT_EQ(check.exit_code, 16) << check.err;
  Outcome textconv =
      run_kess({"textconv", vault_path(), "--password-file", master()});
  ASSERT_EQ(textconv.exit_code, 0) << textconv.err;
  Outcome ls = run_kess({"ls", vault_path(), "--password-file", master()});
  ASSERT_EQ(ls.exit_code, 0) << ls.err;
  for (const std::string* text : {&check.out, &textconv.out, &ls.out}) {
    EXPECT_NE(text->find("\\x1b[31mfff"), std::string::npos) << *text;
  }
  Outcome ls_json =
      run_kess({"ls", vault_path(), "--json", "--password-file", master()});
  ASSERT_EQ(ls_json.exit_code, 0) << ls_json.err;
  Outcome check_json =
      run_kess({"check", vault_path(), "--json", "--password-file", master()});
  ASSERT_EQ(check_json.exit_code, 16) << check_json.err;
  for (size_t i = 0; i < characters().size(); ++i) {
    const Shown& c = characters()[i];
    SCOPED_TRACE(c.name);
    const std::string title = "a" + c.escaped + "b";
    Outcome show =
        run_kess({"show", vault_path(), id_of(i), "--password-file", master()});
    ASSERT_EQ(show.exit_code, 0) << show.err;
    EXPECT_NE(show.out.find("title     " + title + "\n"), std::string::npos)
        << show.out;
    EXPECT_NE(check.out.find(title), std::string::npos) << check.out;
    EXPECT_NE(textconv.out.find(title), std::string::npos) << textconv.out;
    EXPECT_NE(ls.out.find(title), std::string::npos) << ls.out;
    const std::string json_title = "\"a" + c.json + "b\"";
    EXPECT_NE(ls_json.out.find(json_title), std::string::npos) << ls_json.out;
    EXPECT_NE(check_json.out.find(json_title), std::string::npos)
        << check_json.out;
    Outcome show_json = run_kess({"show", vault_path(), id_of(i), "--json",
                                  "--password-file", master()});
    ASSERT_EQ(show_json.exit_code, 0) << show_json.err;
    EXPECT_NE(show_json.out.find(json_title), std::string::npos)
        << show_json.out;

    Outcome missing = run_kess({"show", vault_path(), "zz" + c.raw + "zz",
                                "--password-file", master()});
    EXPECT_EQ(missing.exit_code, 2);
    EXPECT_NE(missing.err.find("no entry has zz" + c.escaped + "zz as"),
              std::string::npos)
        << missing.err;
    if (c.raw != c.escaped) {
      for (const std::string* text :
           {&show.out, &check.out, &textconv.out, &ls.out, &missing.err,
            &ls_json.out, &check_json.out, &show_json.out}) {
        EXPECT_EQ(text->find(c.raw), std::string::npos) << *text;
      }
    }
  }
}

// Whether |text| holds a byte or character that a terminal would act on:
// a C0 control other than the newline, DEL, a C1 control in either form,
// or a bidi or other format character that these names use.
bool terminal_unsafe(const std::string& text) {
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\n') || c == 0x7f || (c >= 0x80 && c < 0xa0)) {
      return true;
    }
  }
  for (const char* character :
       {"\xc2\x9b", "\xc2\x9d", "\xe2\x80\xae", "\xe2\x81\xa6"}) {
    if (text.find(character) != std::string::npos) {
      return true;
    }
  }
  return false;
}

TEST_F(KessEscapesTest, FileNamesInMessagesAreEscaped) {
  // An OSC 52 sequence (set the clipboard), a C1 CSI (clear the screen),
  // bidi controls and a newline that would start a line of its own.
  const std::string hostile =
      "x\x1b]52;c;aGk=\x07\xc2\x9b"
      "2J\xe2\x80\xae\xe2\x81\xa6\nkess: y";
  const std::string escaped =
      "x\\x1b]52;c;aGk=\\x07\\xc2\\x9b"
      "2J\\xe2\\x80\\xae\\xe2\\x81\\xa6\\nkess: y";
  const std::string folder = dir_->file(hostile);
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  const std::string not_a_vault = folder + "/" + hostile + ".kess";
  write_text(not_a_vault, "KESSARIN, but only in name\n");
  const std::string existing = folder + "/" + hostile + ".csv";
  write_text(existing, "kept\n");
  const std::string missing = folder + "/missing " + hostile;
  const std::string no_folder = missing + "/" + hostile + ".kess";

  struct Row {
    const char* name;
    std::vector<std::string> args;
    int exit_code;
  };
  const Row rows[] = {
      {"missing vault", {"ls", missing, "--password-file", master()}, 3},
      {"not a vault", {"ls", not_a_vault, "--password-file", master()}, 3},
      {"folder as vault", {"ls", folder, "--password-file", master()}, 3},
      {"vault in a missing folder",
       {"init", no_folder, "--password-file", master()},
       3},
      {"missing password file",
       {"ls", vault_path(), "--password-file", missing},
       3},
      {"missing CSV file",
       {"import", vault_path(), missing, "--password-file", master()},
       3},
      {"export destination exists",
       {"export", vault_path(), existing, "--password-file", master()},
       3},
      {"missing vault to merge in",
       {"merge", vault_path(), missing, "--password-file", master()},
       3},
      {"unknown command", {hostile, vault_path()}, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Outcome run = run_kess(row.args);
    EXPECT_EQ(run.exit_code, row.exit_code) << run.err;
    EXPECT_FALSE(terminal_unsafe(run.err)) << run.err;
    // One line: the newline of the name is shown, not written.
    EXPECT_EQ(lines_of(run.err).size(), 1u) << run.err;
    EXPECT_NE(run.err.find(escaped), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace kess_test
