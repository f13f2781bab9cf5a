// Attachments end to end: files kept in an entry's rich data by kess attach,
// written back out by kess attachment and removed by kess detach, through
// the real binary and the vault file it saves.
#include "kessarin.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kess_support.h"
#include "test_util.h"

#include <nlohmann/json.hpp>

namespace kess_test {
namespace {

constexpr char kPassword[] = "attach master";
// What the rich data of an entry holds at most.
constexpr size_t kAreaRoom = KESS_EXTENSION_B_SIZE - 10;

// Each test gets its own TempDir and vault, because gtest builds a new fixture object and runs
// SetUp for every test. The tests can therefore attach, detach and refuse in any order without
// seeing each other's files.
class KessAttachmentTest : public ::testing::Test {
 protected:
  // Leaves a vault with one entry, mail, tagged work. The master file must be written first, since
  // kess() points every command at it. The entry's own password comes through descriptor 3, so the
  // two secrets never share a source. If an ASSERT fails here, gtest skips the test body.
  void SetUp() override {
    write_text(dir_.file("master"), std::string(kPassword) + "\n");
    ASSERT_EQ(kess({"init", vault()}).exit_code, 0);
    Outcome added = kess({"add", vault(), "--title", "mail",
                          "--entry-password-fd", "3", "--tag", "work"},
                         "", {{3, "pw\n"}});
    ASSERT_EQ(added.exit_code, 0) << added.err;
  }

  std::string vault() const { return dir_.file("v.kess"); }

  // Appends the master password option after the caller's arguments, so a test spells out just the
  // command and what it is about. |args| is taken by value, which keeps the caller's vector as it
  // was.
  Outcome kess(std::vector<std::string> args, const std::string& input = "",
               const std::map<int, std::string>& fds = {}) {
    args.push_back("--password-file");
    args.push_back(dir_.file("master"));
    return run_kess(args, input, fds);
  }

  // Writes |bytes| to a file named |name| in the test's folder; its path.
  std::string file_with(const std::string& name, const std::string& bytes) {
    write_text(dir_.file(name), bytes);
    return dir_.file(name);
  }

  // The bytes of attachment |name| of |entry| in |in|, through --output.
  std::string attachment_bytes(const std::string& in, const std::string& entry,
                               const std::string& name) {
    // The counter gives each call a fresh file name, so bytes left by an earlier call can't be
    // mistaken for the output of this one.
    std::string out = dir_.file("out-" + std::to_string(outputs_++));
    Outcome written =
        kess({"attachment", in, entry, name, "--output", out, "--force"});
    // This has to be EXPECT: the ASSERT macros return without a value, which does not compile in a
    // function that returns a string.
    EXPECT_EQ(written.exit_code, 0) << written.err;
    return read_text(out);
  }

  TempDir dir_;
  int outputs_ = 0;
};

// Four rounds of 256 values make 1024 bytes, the size the JSON listing is checked against below.
// 1024 is 3 * 341 + 1, so its base64 form ends in padding too.
std::string every_byte_value() {
  std::string bytes;
  for (int round = 0; round < 4; ++round) {
    for (int b = 0; b < 256; ++b) {
      bytes.push_back(static_cast<char>(b));
    }
  }
  return bytes;
}

TEST_F(KessAttachmentTest, AttachmentsByteForByteThroughSaveOpenAndJson) {
  // Every byte value, NUL and the bytes JSON cannot carry as text included,
  // an empty file, and lengths that leave 1 and 2 bytes of base64 padding.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"binary.bin", every_byte_value()},
      {"empty", ""},
      {"one", "\x01"},
      {"two", std::string("\0\xff", 2)},
  };
  // Without --name the attachment takes the file's own name, which is why the loops below can look
  // each one up by the name its file was written under.
  for (const auto& [name, bytes] : files) {
    Outcome attached =
        kess({"attach", vault(), "mail", file_with(name, bytes)});
    ASSERT_EQ(attached.exit_code, 0) << name << ": " << attached.err;
  }
  // With --name the file's name, scan.txt, plays no part in later lookups. The chosen name has a
  // space in it, so it must survive as one argument and as one JSON string.
  Outcome renamed =
      kess({"attach", vault(), "mail", file_with("scan.txt", "key: 1234\n"),
            "--name", "recovery codes"});
  ASSERT_EQ(renamed.exit_code, 0) << renamed.err;

  for (const auto& [name, bytes] : files) {
    EXPECT_EQ(attachment_bytes(vault(), "mail", name), bytes) << name;
  }
  // Without --output the bytes go to standard output. The exact comparison also shows that nothing
  // is added around them, such as a second newline.
  Outcome to_stdout = kess({"attachment", vault(), "mail", "recovery codes"});
  EXPECT_EQ(to_stdout.exit_code, 0) << to_stdout.err;
  EXPECT_EQ(to_stdout.out, "key: 1234\n");

  std::string exported = dir_.file("export.json");
  Outcome json = kess({"export", vault(), exported, "--json", "--yes"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  // The copy is a new vault under the same master password, so whatever it holds under mail can
  // only have come through the JSON file.
  std::string copy = dir_.file("copy.kess");
  ASSERT_EQ(kess({"init", copy}).exit_code, 0);
  Outcome imported = kess({"import", copy, exported});
  ASSERT_EQ(imported.exit_code, 0) << imported.err;
  for (const auto& [name, bytes] : files) {
    EXPECT_EQ(attachment_bytes(copy, "mail", name), bytes) << name;
  }
  EXPECT_EQ(attachment_bytes(copy, "mail", "recovery codes"), "key: 1234\n");
  // The rest of the rich data goes along.
  Outcome shown = kess({"show", copy, "mail", "--json"});
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  nlohmann::json entry = nlohmann::json::parse(shown.out);
  EXPECT_EQ(entry["tags"], nlohmann::json({"work"}));
  // Four entries of |files| plus the renamed one make 5. binary.bin was attached first and also
  // sorts first, so index 0 does not tell which of the two orders the listing follows.
  ASSERT_EQ(entry["attachments"].size(), 5u);
  EXPECT_EQ(entry["attachments"][0]["name"], "binary.bin");
  EXPECT_EQ(entry["attachments"][0]["size"], 1024);
  // show describes an attachment by name and size and leaves its content out, unlike the export,
  // which has to carry the bytes.
  EXPECT_FALSE(entry["attachments"][0].contains("data"));
}

TEST_F(KessAttachmentTest, JsonImportRefusesDataThatIsNotBase64) {
  std::string exported = dir_.file("export.json");
  ASSERT_EQ(kess({"attach", vault(), "mail", file_with("a", "abcd")}).exit_code,
            0);
  ASSERT_EQ(kess({"export", vault(), exported, "--json", "--yes"}).exit_code,
            0);
  std::string text = read_text(exported);
  // The four bytes abcd encode to YWJjZA==, 8 characters, or 10 with the quotes. The search
  // includes the quotes so that a replacement swaps the whole JSON string and the document stays
  // well formed.
  size_t data = text.find("\"YWJjZA==\"");
  ASSERT_NE(data, std::string::npos) << text;
  // The first value is 7 characters long, not a multiple of 4. The second has the right length,
  // but its B sets a bit that belongs to no byte: Z and B give 011001 000001, of which 01100100 is
  // the letter d and 0001 is left over. The third has a space inside.
  for (const char* bad : {"\"YWJjZA=\"", "\"YWJjZB==\"", "\"YW Jj\""}) {
    // Each round starts from the untouched text, so the offset |data| and the length 10 stay right
    // although the replacements differ in length.
    std::string changed = text;
    changed.replace(data, 10, bad);
    write_text(exported, changed);
    std::string before = read_text(vault());
    Outcome refused = kess({"import", vault(), exported});
    EXPECT_EQ(refused.exit_code, 1) << bad;
    EXPECT_NE(refused.err.find("is not base64"), std::string::npos)
        << refused.err;
    EXPECT_EQ(read_text(vault()), before);
  }
}

TEST_F(KessAttachmentTest, WhatDoesNotFitIsRefusedWithTheRoomLeft) {
  Outcome first = kess(
      {"attach", vault(), "mail", file_with("half", std::string(20000, 'h'))});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  // Two words of attachment are ENTRY and NAME: --vault names the vault.
  Outcome listed = kess({"attachment", "--vault", vault(), "mail"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_NE(listed.out.find("half  20000 bytes\n"), std::string::npos)
      << listed.out;

  // The room an attachment named "rest" has: what the refusal names.
  Outcome probe = kess({"attach", vault(), "mail",
                        file_with("rest", std::string(kAreaRoom, 'r'))});
  ASSERT_EQ(probe.exit_code, 7) << probe.err;
  size_t at = probe.err.find("has room for ");
  ASSERT_NE(at, std::string::npos) << probe.err;
  // 13 is the length of "has room for ", so the substring starts at the digits, and stoul stops at
  // the first character that is not one.
  size_t room = std::stoul(probe.err.substr(at + 13));
  // These bounds catch a misread number before it is used as a size. The upper one is strict
  // because storing the first attachment costs more than its 20000 bytes.
  ASSERT_GT(room, 1000u);
  ASSERT_LT(room, kAreaRoom - 20000);

  struct Case {
    const char* what;
    size_t size;
    const char* said;
  };
  // The two refusals are worded differently. The probe, at exactly kAreaRoom bytes, was told the
  // room left; one byte more is told the most that an entry can hold at all.
  const Case cases[] = {
      {"one byte past the room", room + 1, "has room for "},
      {"past what any entry holds", kAreaRoom + 1, "the most the rich data"},
  };
  for (const Case& c : cases) {
    std::string before = read_text(vault());
    Outcome refused = kess({"attach", vault(), "mail",
                            file_with("rest", std::string(c.size, 'r'))});
    EXPECT_EQ(refused.exit_code, 7) << c.what;
    EXPECT_NE(refused.err.find(c.said), std::string::npos)
        << c.what << ": " << refused.err;
    EXPECT_NE(refused.err.find("nothing saved"), std::string::npos)
        << refused.err;
    EXPECT_EQ(read_text(vault()), before) << c.what;
  }
  // The room named is exact: that much fits, and then none is left over.
  Outcome fits = kess(
      {"attach", vault(), "mail", file_with("rest", std::string(room, 'r'))});
  ASSERT_EQ(fits.exit_code, 0) << fits.err;
  EXPECT_EQ(attachment_bytes(vault(), "mail", "rest"), std::string(room, 'r'));
}

TEST_F(KessAttachmentTest, OutputIsPrivateAndReplacesAFileOnlyWithForce) {
  ASSERT_EQ(
      kess({"attach", vault(), "mail", file_with("key", "secret")}).exit_code,
      0);
  std::string out = file_with("there", "keep me");
  std::string vault_before = read_text(vault());
  Outcome refused =
      kess({"attachment", vault(), "mail", "key", "--output", out});
  EXPECT_EQ(refused.exit_code, 3);
  EXPECT_NE(refused.err.find("already exists"), std::string::npos)
      << refused.err;
  EXPECT_EQ(read_text(out), "keep me");

  // --force covers ordinary files but not the vault being read. The exit code differs as well: 1
  // here, against 3 for a file that is merely in the way.
  Outcome over_vault = kess(
      {"attachment", vault(), "mail", "key", "--output", vault(), "--force"});
  EXPECT_EQ(over_vault.exit_code, 1) << over_vault.err;
  EXPECT_EQ(read_text(vault()), vault_before);

  Outcome forced =
      kess({"attachment", vault(), "mail", "key", "--output", out, "--force"});
  ASSERT_EQ(forced.exit_code, 0) << forced.err;
  EXPECT_EQ(read_text(out), "secret");
  std::string fresh = dir_.file("fresh");
  ASSERT_EQ(
      kess({"attachment", vault(), "mail", "key", "--output", fresh}).exit_code,
      0);
  // One path replaced an existing file and the other was created new; both must end up readable
  // and writable by the owner alone. The mask 0777 drops the file type bits that st_mode also
  // holds.
  for (const std::string& path : {out, fresh}) {
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << path;
  }
}

TEST_F(KessAttachmentTest, NamesAreUniqueAndDetachRemovesOne) {
  ASSERT_EQ(kess({"attach", vault(), "mail", file_with("a", "1")}).exit_code,
            0);
  std::string before = read_text(vault());
  Outcome twice = kess({"attach", vault(), "mail", file_with("a", "2")});
  EXPECT_EQ(twice.exit_code, 5) << twice.err;
  EXPECT_EQ(read_text(vault()), before);
  Outcome replaced =
      kess({"attach", vault(), "mail", file_with("a", "2"), "--replace"});
  ASSERT_EQ(replaced.exit_code, 0) << replaced.err;
  EXPECT_EQ(attachment_bytes(vault(), "mail", "a"), "2");

  // An empty --name is refused rather than taken as a wish for the file's own name, b.
  Outcome bad_name =
      kess({"attach", vault(), "mail", file_with("b", "x"), "--name", ""});
  EXPECT_EQ(bad_name.exit_code, 1) << bad_name.err;

  Outcome detached = kess({"detach", vault(), "mail", "a"});
  ASSERT_EQ(detached.exit_code, 0) << detached.err;
  // A find result of 0 means that the output starts with this text.
  EXPECT_EQ(detached.out.find("detached a from "), 0u) << detached.out;
  // The snapshot is taken again because the replacement and the detach both changed the vault on
  // purpose.
  before = read_text(vault());
  // Both commands must fail alike once the attachment is gone. The word none in the message also
  // shows that the attach with the empty name stored nothing.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"detach", vault(), "mail", "a"},
        std::vector<std::string>{"attachment", vault(), "mail", "a"}}) {
    Outcome missing = kess(args);
    EXPECT_EQ(missing.exit_code, 2) << args[0];
    EXPECT_NE(missing.err.find("has no attachment a (its attachments: none)"),
              std::string::npos)
        << missing.err;
  }
  EXPECT_EQ(read_text(vault()), before);
}

}  // namespace
}  // namespace kess_test
