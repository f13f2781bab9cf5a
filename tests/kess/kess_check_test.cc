// kess check: weak, reused and old passwords reported by entry, as text and
// as JSON, with no password in the output, and the exit code that says
// whether anything was found.
#include "kessarin.h"

#include <stdio.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kess_support.h"
#include "test_util.h"

#include <nlohmann/json.hpp>

namespace kess_test {
namespace {

using Json = nlohmann::json;

constexpr char kMaster[] = "check master";
constexpr char kWeak[] = "alice1990";  // a name and a year
constexpr char kShared[] = "Vq7#rT2!mK9$wL4@";
constexpr char kStrong[] = "xY3$kP9!qW2@zR7#nB5%";
// Entry times are in seconds, so a planted age in days is multiplied by this before it is taken
// from the current time.
constexpr int64_t kDay = 86400;

// Each test plants a vault with vault_of, runs the real kess over it through check, and compares
// the exit code, standard output and standard error. The password file that SetUp writes must hold
// the same kMaster that vault_of gives make_vault, or kess could not open the vault.
class KessCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_text(dir_.file("master"), std::string(kMaster) + "\n");
  }
  // A vault of |entries|: id, title, password, days since the last change.
  struct Planted {
    const char* id;
    const char* title;
    const char* password;
    int64_t days;
  };
  // The path is the same on every call, so a second call in one test replaces the first vault, and
  // the path returned earlier then names the new one.
  std::string vault_of(const std::vector<Planted>& planted) {
    std::string path = dir_.file("v.kess");
    Vault vault = make_vault(kMaster);
    int64_t now = kess_current_timestamp();
    for (const Planted& one : planted) {
      kess_entry entry = make_entry(one.id, one.title, "alice", "");
      fill_field(entry.password, one.password);
      // The extra 60 seconds put each age a little past the whole day: 400 days becomes 34,560,060
      // seconds, still 400 when divided by kDay, while 364 days stays below 365.
      entry.created = entry.modified = now - one.days * kDay - 60;
      // EXPECT and not ASSERT here and below: a fatal assertion returns without a value, which a
      // function returning a string cannot do.
      EXPECT_EQ(kess_vault_add_entry(vault.get(), &entry), KESS_OK);
    }
    EXPECT_EQ(kess_vault_save(vault.get(), path.c_str()), KESS_OK);
    return path;
  }
  // The options in |more| go after the password file, so a test names only what differs from a
  // plain check.
  Outcome check(const std::string& vault, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"check", vault, "--password-file",
                                     dir_.file("master")};
    args.insert(args.end(), more.begin(), more.end());
    return run_kess(args);
  }

  TempDir dir_;
};

TEST_F(KessCheckTest, ReportsWeakReusedAndOldByEntryWithoutPasswords) {
  // mail is weak, bank and forum share a password, and bank alone is over 365 days. note is older
  // still, but with no password it must appear in no list.
  std::string vault = vault_of({
      {"aaaaaaaa-0000-4000-8000-000000000001", "mail", kWeak, 10},
      {"bbbbbbbb-0000-4000-8000-000000000002", "bank", kShared, 400},
      {"cccccccc-0000-4000-8000-000000000003", "shop", kStrong, 5},
      {"dddddddd-0000-4000-8000-000000000004", "forum", kShared, 20},
      {"eeeeeeee-0000-4000-8000-000000000005", "note", "", 900},
  });
  // The bytes are compared again at the end, since a check may only read the vault.
  const std::vector<uint8_t> before = read_file(vault);
  Outcome text = check(vault);
  EXPECT_EQ(text.exit_code, 16) << text.err;
  std::vector<std::string> lines = lines_of(text.out);
  // Three headings with one line each. The assertion is fatal because the lines below are reached
  // by index.
  ASSERT_EQ(lines.size(), 6u) << text.out;
  EXPECT_EQ(lines[0], "weak passwords (zxcvbn score below 3 of 4):");
  // rfind with position 0 tests for a prefix. The score after it is left open here, and the JSON
  // run below only asks that it be under 3.
  EXPECT_EQ(lines[1].rfind("  aaaaaaaa  mail  (score ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2], "passwords used by more than one entry:");
  // A shared password takes one line for the whole group, which is why the summary counts 1 reused
  // although two entries are involved.
  EXPECT_EQ(lines[3], "  bbbbbbbb  bank, dddddddd  forum");
  EXPECT_EQ(lines[4],
            "unchanged for more than 365 days (by the entry's last change):");
  EXPECT_EQ(lines[5].rfind("  bbbbbbbb  bank  (last changed ", 0), 0u);
  EXPECT_NE(lines[5].find(", 400 days ago)"), std::string::npos) << lines[5];
  EXPECT_NE(text.err.find("1 weak, 1 reused (groups), 1 old"),
            std::string::npos)
      << text.err;

  // With the limit lowered to 15 days, forum at 20 joins bank at 400 in the old list, while mail
  // at 10 and shop at 5 stay out.
  Outcome json = check(vault, {"--json", "--days", "15"});
  EXPECT_EQ(json.exit_code, 16) << json.err;
  Json data = Json::parse(json.out);
  EXPECT_EQ(data.at("checked"), 4);  // the note has no password
  EXPECT_EQ(data.at("days"), 15);
  ASSERT_EQ(data.at("weak").size(), 1u);
  EXPECT_EQ(data["weak"][0].at("title"), "mail");
  EXPECT_LT(data["weak"][0].at("score").get<int>(), 3);
  ASSERT_EQ(data.at("reused").size(), 1u);
  // Each item of "reused" is itself an array holding the entries of one group, hence the two
  // indexes.
  EXPECT_EQ(data["reused"][0][0].at("id"),
            "bbbbbbbb-0000-4000-8000-000000000002");
  EXPECT_EQ(data["reused"][0][1].at("id"),
            "dddddddd-0000-4000-8000-000000000004");
  std::vector<std::string> old;
  for (const Json& item : data.at("old")) {
    old.push_back(item.at("title"));
  }
  EXPECT_EQ(old, (std::vector<std::string>{"bank", "forum"}));

  // Both forms of the report and both output streams are searched, so a password in an error
  // message would be caught too.
  for (const Outcome* run : {&text, &json}) {
    for (const char* secret : {kWeak, kShared, kStrong}) {
      EXPECT_EQ(run->out.find(secret), std::string::npos);
      EXPECT_EQ(run->err.find(secret), std::string::npos);
    }
  }
  EXPECT_EQ(read_file(vault), before);
}

TEST_F(KessCheckTest, ACleanVaultExitsZero) {
  // bank sits one day under the default limit of 365, and kShared is used only once here, so
  // neither entry may be reported.
  std::string vault = vault_of({
      {"aaaaaaaa-0000-4000-8000-000000000001", "shop", kStrong, 30},
      {"bbbbbbbb-0000-4000-8000-000000000002", "bank", kShared, 364},
  });
  Outcome run = check(vault);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "no weak, reused or old passwords among 2 checked\n");
  // The summary line on standard error appears only when something was found.
  EXPECT_EQ(run.err, "");
  Outcome json = check(vault, {"--json"});
  EXPECT_EQ(json.exit_code, 0) << json.err;
  Json data = Json::parse(json.out);
  EXPECT_TRUE(data.at("weak").empty() && data.at("reused").empty() &&
              data.at("old").empty());
}

// The entries in the trash are counted apart and not checked; a password
// that the entry's own history holds is flagged, by id and title only.
TEST_F(KessCheckTest, SkipsTheTrashAndFlagsAPasswordBackFromTheHistory) {
  constexpr char kBetween[] = "Zq8&uW3!pL6#eR1@";
  constexpr char kFormer[] = "Pw0ld-9#Lk2$Qx7!";
  constexpr char kNewer[] = "Mn4%Tg8^Hj1&Bv6*";
  const std::string mail = "aaaaaaaa-0000-4000-8000-000000000001";
  const std::string bank = "eeeeeeee-0000-4000-8000-000000000005";
  std::string vault = vault_of({
      {mail.c_str(), "mail", kStrong, 5},
      {"bbbbbbbb-0000-4000-8000-000000000002", "old", kWeak, 900},
      {"cccccccc-0000-4000-8000-000000000003", "shop", kShared, 5},
      {"dddddddd-0000-4000-8000-000000000004", "forum", kShared, 5},
      {bank.c_str(), "bank", kFormer, 5},
  });
  // Runs one command that changes the vault and expects it to succeed. |input| becomes standard
  // input, from which --entry-password-fd 0 takes the new password.
  auto kess = [&](std::vector<std::string> args, const std::string& input) {
    args.insert(args.end(), {"--password-file", dir_.file("master")});
    Outcome run = run_kess(args, input);
    EXPECT_EQ(run.exit_code, 0) << run.err;
  };
  // mail goes back to a password it had; bank's history holds another one.
  for (const char* password : {kBetween, kStrong}) {
    // The detour over kBetween matters: it moves kStrong into the history, and the second edit
    // then makes kStrong current again, so the same password stands in both places.
    kess({"edit", vault, mail, "--entry-password-fd", "0"},
         std::string(password) + "\n");
  }
  // bank's history holds kFormer while its current password is kNewer, so a history alone must not
  // get an entry flagged.
  kess({"edit", vault, bank, "--entry-password-fd", "0"},
       std::string(kNewer) + "\n");
  // In the trash: a weak, old password, and the twin of shop's.
  kess({"rm", vault, "bbbbbbbb", "--yes"}, "");
  // With forum in the trash, shop is the only live entry using kShared, so the count of reused
  // groups must be 0.
  kess({"rm", vault, "dddddddd", "--yes"}, "");

  // Taken only now, because the edits and removals above do write the vault.
  const std::vector<uint8_t> before = read_file(vault);
  Outcome text = check(vault);
  EXPECT_EQ(text.exit_code, 16) << text.err;
  std::vector<std::string> lines = lines_of(text.out);
  ASSERT_EQ(lines.size(), 3u) << text.out;
  EXPECT_EQ(lines[0], "passwords the same entry had before (in its history):");
  EXPECT_EQ(lines[1].rfind("  aaaaaaaa  mail  (its password until ", 0), 0u)
      << lines[1];
  EXPECT_EQ(lines[2],
            "2 entries in the trash not checked (kess trash lists "
            "them)");
  EXPECT_NE(text.err.find("0 weak, 0 reused (groups), 0 old, 1 from their "
                          "own history"),
            std::string::npos)
      << text.err;

  Outcome json = check(vault, {"--json"});
  EXPECT_EQ(json.exit_code, 16) << json.err;
  Json data = Json::parse(json.out);
  // Five entries less the two in the trash leave mail, shop and bank.
  EXPECT_EQ(data.at("checked"), 3);
  EXPECT_EQ(data.at("in_trash"), 2);
  EXPECT_TRUE(data.at("weak").empty() && data.at("reused").empty() &&
              data.at("old").empty())
      << json.out;
  ASSERT_EQ(data.at("from_history").size(), 1u);
  EXPECT_EQ(data["from_history"][0].at("id"), mail);
  EXPECT_EQ(data["from_history"][0].at("title"), "mail");
  EXPECT_TRUE(data["from_history"][0].at("until").is_string());

  for (const Outcome* run : {&text, &json}) {
    for (const char* secret :
         {kWeak, kShared, kStrong, kBetween, kFormer, kNewer}) {
      EXPECT_EQ(run->out.find(secret), std::string::npos);
      EXPECT_EQ(run->err.find(secret), std::string::npos);
    }
  }
  EXPECT_EQ(read_file(vault), before);
}

// SHA-1 of kShared, the password the breach lists below hold.
constexpr char kSharedSha1[] = "9EB897A94607DBE04BBA06A6D599E595EB05055B";

// A sorted breach list of |filler| made-up hashes and kShared's, seen 42
// times; |lower| writes the hex in lower case, |crlf| ends lines with \r\n.
std::string breach_list(size_t filler, bool lower, bool crlf, bool final_eol) {
  // The known hash goes in first and the sort below moves it to its place among the others.
  std::vector<std::string> hashes = {kSharedSha1};
  for (size_t i = 1; i <= filler; ++i) {
    // 8 and 32 hex digits make the 40 of a SHA-1, and one byte more holds the terminating NUL.
    char hash[41];
    // The first 8 digits scatter the hashes over the whole range, and the last 32 hold i itself,
    // which keeps them distinct. For i = 1 the hash starts with 9E3779B1, which sorts before
    // kSharedSha1's 9EB897A9, so a list with one filler ends with the held hash.
    snprintf(hash, sizeof hash, "%08zX%032zX", i * 2654435761u % 4294967291u,
             i);
    hashes.push_back(hash);
  }
  std::sort(hashes.begin(), hashes.end());
  std::string text;
  for (size_t i = 0; i < hashes.size(); ++i) {
    std::string hash = hashes[i];
    // Lower case is applied after the sort and does not disturb it, since digits come before
    // letters in either case.
    if (lower) {
      for (char& c : hash) {
        c = static_cast<char>(tolower(c));
      }
    }
    // The comparison uses hashes[i] and not |hash|, which may be in lower case by now.
    text += hash + ":" + (hashes[i] == kSharedSha1 ? "42" : std::to_string(i));
    if (i + 1 < hashes.size() || final_eol) {
      text += crlf ? "\r\n" : "\n";
    }
  }
  return text;
}

TEST_F(KessCheckTest, NamesTheEntriesWhosePasswordsTheBreachListHolds) {
  std::string vault = vault_of({
      {"bbbbbbbb-0000-4000-8000-000000000002", "bank", kShared, 5},
      {"cccccccc-0000-4000-8000-000000000003", "shop", kStrong, 5},
  });
  struct Case {
    size_t filler;
    bool lower, crlf, final_eol;
  };
  // The held hash alone, first, last and inside lists of both line ends.
  const Case cases[] = {{0, false, true, true},
                        {1, false, true, false},
                        {3000, false, true, true},
                        {3000, true, false, true},
                        {3000, false, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filler);
    // The file is written anew in each round. After the loop it still holds the last case, which
    // the JSON run and the vault without a match use again.
    write_text(dir_.file("breaches.txt"),
               breach_list(c.filler, c.lower, c.crlf, c.final_eol));
    Outcome text = check(vault, {"--breaches", dir_.file("breaches.txt")});
    EXPECT_EQ(text.exit_code, 16) << text.err;
    // The whole output is compared: both entries are 5 days old with strong, distinct passwords,
    // so the breach section must stand alone.
    EXPECT_EQ(text.out,
              "passwords in the breach list:\n"
              "  bbbbbbbb  bank  (seen 42 times)\n");
    EXPECT_NE(text.err.find("1 in the breach list"), std::string::npos);
    EXPECT_EQ(text.out.find(kShared), std::string::npos);
    EXPECT_EQ(text.err.find(kShared), std::string::npos);
  }
  Outcome json =
      check(vault, {"--breaches", dir_.file("breaches.txt"), "--json"});
  EXPECT_EQ(json.exit_code, 16) << json.err;
  Json breached = Json::parse(json.out)["breached"];
  // A missing "breached" key would give null, whose size is 0, so the test stops here before it
  // reads an element.
  ASSERT_EQ(breached.size(), 1u) << json.out;
  EXPECT_EQ(breached[0]["title"], "bank");
  EXPECT_EQ(breached[0]["count"], 42);

  // A list without the vault's passwords finds nothing.
  std::string clean = vault_of({
      {"cccccccc-0000-4000-8000-000000000003", "shop", kStrong, 5},
  });
  Outcome none = check(clean, {"--breaches", dir_.file("breaches.txt")});
  EXPECT_EQ(none.exit_code, 0) << none.err;
  // The sentence mentions breached passwords because a list was given; without --breaches it reads
  // "no weak, reused or old passwords".
  EXPECT_EQ(none.out,
            "no weak, reused, old or breached passwords among 1 checked\n");
}

TEST_F(KessCheckTest, RefusesABreachListOutOfForm) {
  std::string vault = vault_of({
      {"bbbbbbbb-0000-4000-8000-000000000002", "bank", kShared, 5},
  });
  // A valid list of 51 lines. Read backwards it is wrong in its order, and with a line added it is
  // wrong only at its end.
  std::string sorted = breach_list(50, false, true, true);
  std::vector<std::string> lines = lines_of(sorted);
  std::string reversed;
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    reversed += *line + "\n";
  }
  struct Case {
    const char* what;
    std::string text;
    const char* message;
  };
  // Each text breaks the form in its own way: the NTLM hash has 32 digits instead of 40, while the
  // row of 40 G's has the right length and fails only on its digits.
  const Case cases[] = {
      {"empty", "", "empty"},
      {"not sorted", reversed, "not sorted"},
      {"NTLM hashes", "8846F7EAEE8FB117AD06BDD830B7586C:3\n", "HASH:COUNT"},
      {"no count", std::string(kSharedSha1) + ":\n", "without its count"},
      {"not hex", std::string(40, 'G') + ":1\n", "40 hex digits"},
      {"a line too long", std::string(kSharedSha1) + ":1 and more\n",
       "HASH:COUNT"},
      {"a bad last line", sorted + "garbage\n", "HASH:COUNT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_text(dir_.file("breaches.txt"), c.text);
    Outcome out = check(vault, {"--breaches", dir_.file("breaches.txt")});
    EXPECT_EQ(out.exit_code, 1) << out.err;
    EXPECT_NE(out.err.find(c.message), std::string::npos) << out.err;
    // The list with the bad last line does hold bank's hash, so the empty output shows that no
    // finding is printed from a list that is refused.
    EXPECT_EQ(out.out, "");
  }
  // A folder in place of the list ends with code 3, apart from the code 1 for a list with bad
  // contents.
  Outcome folder = check(vault, {"--breaches", dir_.path()});
  EXPECT_EQ(folder.exit_code, 3) << folder.err;
}

}  // namespace
}  // namespace kess_test
