// kess refuses bad input with one clear line on standard error, the exit
// code it documents, nothing on standard output, and the vault file and its
// folder exactly as they were.
#include "kessarin.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kess_support.h"
#include "test_util.h"

namespace kess_test {
namespace {

constexpr char kPassword[] = "correct horse battery";
// The first two ids share the start abcd and differ after it, which makes abcd ambiguous while
// each full id still names one entry. No id here starts with ffff, the one used for an unknown
// entry.
const std::string kFirst = "abcd0000-0000-4000-8000-000000000001";
const std::string kSecond = "abcd1111-0000-4000-8000-000000000002";
// Entries whose bytes are not UTF-8: a Latin-1 user name, and a password.
const std::string kLatin1 = "0bad0000-0000-4000-8000-000000000003";
const std::string kRawPassword = "0bad1111-0000-4000-8000-000000000004";

// The tests share one folder and one vault, built once for the suite. That works because they run
// just commands that must be refused; a test that changed the vault would upset the before and
// after comparisons of the others, so such a test needs a vault of its own.
class KessBadInputTest : public ::testing::Test {
 protected:
  // Fills the folder with the vault and with one file for each kind of bad input. It is static and
  // runs before the first test, so everything it makes has to hang off the static |dir_|.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    Vault vault = make_vault(kPassword);
    for (const std::string& id : {kFirst, kSecond}) {
      kess_entry entry = make_entry(id, "title of " + id, "user", "url");
      ASSERT_EQ(kess_vault_add_entry(vault.get(), &entry), KESS_OK);
    }
    // The title is valid UTF-8, but the byte fc in the user name can't occur in UTF-8 at all. The
    // title begins with caf so that a search can hit this entry and fail at its user name. The
    // escape ends before the r because r is not a hex digit.
    kess_entry latin1 = make_entry(kLatin1, "caf\xc3\xa9", "J\xfcrgen", "");
    ASSERT_EQ(kess_vault_add_entry(vault.get(), &latin1), KESS_OK);
    kess_entry raw = make_entry(kRawPassword, "raw", "user", "");
    // The space after the second escape matters: b is a hex digit, so without the space it would
    // be read as part of the escape. Neither ff nor fe can occur in UTF-8.
    fill_field(raw.password, "\xff\xfe bytes");
    ASSERT_EQ(kess_vault_add_entry(vault.get(), &raw), KESS_OK);
    ASSERT_EQ(kess_vault_save(vault.get(), file("vault.kess").c_str()),
              KESS_OK);
    // A second real vault, for the row that tries to export over a vault other than the one being
    // read.
    ASSERT_EQ(kess_vault_save(vault.get(), file("other.kess").c_str()),
              KESS_OK);
    write_text(file("existing.csv"), "kept\n");
    write_text(file("master"), std::string(kPassword) + "\n");
    // The wrong password begins with the whole right one, so a comparison that stopped at the
    // shorter length would let it in.
    write_text(file("wrong"), "correct horse battery staple\n");
    // This file has a first line, and that line is empty. It is a different case from /dev/null,
    // which ends before any line, and the two get different messages.
    write_text(file("empty"), "\n");
    // One byte past the 1023 that an entry password may have; the notes file below is likewise one
    // past 4095. The newline ends the line and is not part of the count.
    write_text(file("long-password"), std::string(1024, 'p') + "\n");
    write_text(file("long-notes"), std::string(4096, 'n') + "\n");
    write_text(file("not-a-vault"), "KESSARIN, but only in name\n");
    // The last byte is dropped and the rest kept, so the start of the file still looks like a
    // vault and the damage shows just at its end.
    std::vector<uint8_t> cut = read_file(file("vault.kess"));
    cut.resize(cut.size() - 1);
    write_file(file("cut.kess"), cut);
    // Row 2 is good and row 3 has the over-long title. Since the vault must stay as it was, the
    // import may not keep the good row and refuse the other. Rows are counted with the header as
    // row 1.
    write_text(file("long-title.csv"),
               "Title,Username,Password,URL,Notes\n"
               "ok,u,p,,\n"
               "" + std::string(300, 't') +
                   ",u,p,,\n");
    write_text(file("no-password-column.csv"), "Title,Username,URL,Notes\n");
    // The quote stands in the middle of a field that did not open with one, which CSV does not
    // allow.
    write_text(file("stray-quote.csv"),
               "Title,Username,Password,URL,Notes\nab\"c,u,p,,\n");
    write_text(file("short-row.csv"),
               "Title,Username,Password,URL,Notes\nonly,three,fields\n");
  }

  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static std::string file(const std::string& name) { return dir_->file(name); }

  // A pointer, so that the folder is made in SetUpTestSuite and deleted in TearDownTestSuite
  // rather than during the program's static initialisation and exit.
  static TempDir* dir_;
};

TempDir* KessBadInputTest::dir_ = nullptr;

// Runs a table of bad commands against the shared vault and holds each to the same promises: the
// right exit code, nothing on standard output, an error that starts with the program's name, and
// an unchanged vault and folder. To add a case, add a row.
TEST_F(KessBadInputTest, IsRefusedClearlyAndChangesNothing) {
  struct Row {
    const char* name;
    std::vector<std::string> args;  // VAULT stands for the vault's path
    // The codes separate the causes: 4 for a wrong master password, 3 for a file that is missing,
    // unfit or in the way, 2 for an id that matches nothing, 11 for one that matches several, 14
    // for a search without hits, 7 for a value over its limit and 1 for misuse of the command.
    int exit_code;
    std::string message;     // a part of standard error
    std::string input = "";  // standard input
  };
  // Two kinds of row end this way. /dev/null has no line to give. In the others standard input
  // holds a single line, the master password is read first and uses it up, and the second secret,
  // read from the same descriptor 0, finds the end of input. Neither may be taken as an empty
  // value.
  const std::string kEndedEarly = "ended before its first line; nothing done";
  const std::string kTitle300(300, 't');
  // The table is built inside the test because file() needs |dir_|, which is null until
  // SetUpTestSuite has run. Sizes sit just past a limit where they can: a url of 1024 bytes
  // against 1023, notes of 4096 against 4095, a generated length of 1024 against 1023.
  const Row rows[] = {
      {"wrong password",
       {"ls", "VAULT", "--password-file", file("wrong")},
       4,
       "wrong master password or damaged vault file"},
      {"wrong password on a change",
       {"rm", "VAULT", kFirst, "--yes", "--password-file", file("wrong")},
       4,
       "wrong master password"},
      {"missing vault",
       {"ls", file("missing.kess"), "--password-file", file("master")},
       3,
       "missing.kess: no such file"},
      {"not a vault file",
       {"ls", file("not-a-vault"), "--password-file", file("master")},
       3,
       "not-a-vault is not a vault file"},
      {"vault cut short",
       {"ls", file("cut.kess"), "--password-file", file("master")},
       3,
       "cut.kess is not a vault file"},
      {"folder as vault",
       {"ls", dir_->path(), "--password-file", file("master")},
       3,
       "is a folder"},
      {"missing password file",
       {"ls", "VAULT", "--password-file", file("no-such-file")},
       3,
       "cannot open " + file("no-such-file")},
      {"no terminal and no password option",
       {"ls", "VAULT"},
       1,
       "no terminal to ask for the master password; give --password-file "
       "or --password-fd"},
      {"unknown id",
       {"show", "VAULT", "ffff", "--password-file", file("master")},
       2,
       "no entry has ffff as its id, the start of its id, or its title"},
      {"unknown id on rm",
       {"rm", "VAULT", "ffff", "--yes", "--password-file", file("master")},
       2,
       "no entry has ffff as its id"},
      {"ambiguous id on rm",
       {"rm", "VAULT", "abcd", "--yes", "--password-file", file("master")},
       11,
       "the id abcd is ambiguous"},
      {"rm without a terminal to ask on, and no --yes",
       {"rm", "VAULT", kFirst, "--password-file", file("master")},
       1,
       "there is no terminal to ask on; give --yes"},
      {"search that finds nothing",
       {"search", "VAULT", "no such text", "--password-file", file("master")},
       14,
       "no entry matches no such text"},
      {"over-long title",
       {"add", "VAULT", "--title", kTitle300, "--generate", "--password-file",
        file("master")},
       7,
       "title is 300 bytes; the limit is 255"},
      {"over-long url on edit",
       {"edit", "VAULT", kFirst, "--url", std::string(1024, 'u'),
        "--password-file", file("master")},
       7,
       "url is 1024 bytes; the limit is 1023"},
      {"over-long notes",
       {"add", "VAULT", "--title", "t", "--notes", std::string(4096, 'n'),
        "--generate", "--password-file", file("master")},
       7,
       "notes is 4096 bytes; the limit is 4095"},
      {"over-long entry password",
       {"add", "VAULT", "--title", "t", "--entry-password-file",
        file("long-password"), "--password-file", file("master")},
       7,
       "the entry password from " + file("long-password") +
           " is over 1023 bytes"},
      {"generated password longer than the field",
       {"add", "VAULT", "--title", "t", "--generate", "--length", "1024",
        "--password-file", file("master")},
       1,
       "--length: Value 1024 not in range 8 to 1023"},
      {"over-long field in a csv row",
       {"import", "VAULT", file("long-title.csv"), "--password-file",
        file("master")},
       7,
       "long-title.csv row 3: title is 300 bytes; the limit is 255"},
      {"csv without a password column",
       {"import", "VAULT", file("no-password-column.csv"), "--password-file",
        file("master")},
       1,
       "the header row has no Password column"},
      {"csv with a stray quote",
       {"import", "VAULT", file("stray-quote.csv"), "--password-file",
        file("master")},
       1,
       "stray-quote.csv row 2: not well-formed CSV"},
      {"csv row with too few fields",
       {"import", "VAULT", file("short-row.csv"), "--password-file",
        file("master")},
       1,
       "short-row.csv row 2 has 3 fields; the header has 5"},
      {"export over the vault",
       {"export", "VAULT", "VAULT", "--password-file", file("master")},
       1,
       "is the vault itself"},
      {"export over another vault, even with --force",
       {"export", "VAULT", file("other.kess"), "--force", "--password-file",
        file("master")},
       3,
       "other.kess is a vault file; export never replaces one"},
      {"export over an existing file",
       {"export", "VAULT", file("existing.csv"), "--password-file",
        file("master")},
       3,
       "existing.csv already exists; --force replaces it"},
      {"entry password file that is empty, on add",
       {"add", "VAULT", "--title", "t", "--entry-password-file", "/dev/null",
        "--password-file", file("master")},
       1,
       "the entry password from /dev/null " + kEndedEarly},
      {"entry password file that is empty, on edit",
       {"edit", "VAULT", kFirst, "--entry-password-file", "/dev/null",
        "--password-file", file("master")},
       1,
       "the entry password from /dev/null " + kEndedEarly},
      {"entry password descriptor drained by the master password, on add",
       {"add", "VAULT", "--title", "t", "--password-fd", "0",
        "--entry-password-fd", "0"},
       1,
       "the entry password from file descriptor 0 " + kEndedEarly,
       std::string(kPassword) + "\n"},
      {"entry password descriptor drained by the master password, on edit",
       {"edit", "VAULT", kFirst, "--password-fd", "0", "--entry-password-fd",
        "0"},
       1,
       "the entry password from file descriptor 0 " + kEndedEarly,
       std::string(kPassword) + "\n"},
      {"master password file that is empty",
       {"rm", "VAULT", kFirst, "--yes", "--password-file", "/dev/null"},
       1,
       "the master password from /dev/null " + kEndedEarly},
      {"new master password descriptor drained",
       {"passwd", "VAULT", "--password-fd", "0", "--new-password-fd", "0"},
       1,
       "the new master password from file descriptor 0 " + kEndedEarly,
       std::string(kPassword) + "\n"},
      {"notes descriptor drained by the passwords",
       {"edit", "VAULT", kFirst, "--password-fd", "0", "--notes-fd", "0"},
       1,
       "the notes from file descriptor 0 " + kEndedEarly,
       std::string(kPassword) + "\n"},
      {"notes file over the limit",
       {"edit", "VAULT", kFirst, "--notes-file", file("long-notes"),
        "--password-file", file("master")},
       7,
       "the notes from " + file("long-notes") + " is over 4095 bytes"},
      {"notes both on the command line and from a file",
       {"edit", "VAULT", kFirst, "--notes", "n", "--notes-file", file("master"),
        "--password-file", file("master")},
       1,
       "excludes"},
      {"JSON of a user name that is not UTF-8",
       {"ls", "VAULT", "--json", "--password-file", file("master")},
       1,
       "the username of entry " + kLatin1 +
           " is not valid UTF-8, which JSON cannot carry; show " + kLatin1 +
           " --field username prints its raw bytes"},
      {"JSON of a search hit that is not UTF-8",
       {"search", "VAULT", "caf", "--json", "--password-file", file("master")},
       1,
       "the username of entry " + kLatin1 + " is not valid UTF-8"},
      {"JSON of a password that is not UTF-8",
       {"show", "VAULT", kRawPassword, "--json", "--reveal", "--password-file",
        file("master")},
       1,
       "the password of entry " + kRawPassword +
           " is not valid UTF-8, which JSON cannot carry; show " +
           kRawPassword + " --field password prints its raw bytes"},
      {"init over an existing file",
       {"init", "VAULT", "--password-file", file("master")},
       3,
       "already exists"},
      {"empty new master password",
       {"passwd", "VAULT", "--password-file", file("master"),
        "--new-password-file", file("empty")},
       1,
       "the master password is empty"},
      {"edit with nothing to change",
       {"edit", "VAULT", kFirst, "--password-file", file("master")},
       1,
       "nothing to change"},
      {"unknown option",
       {"ls", "VAULT", "--bogus", "--password-file", file("master")},
       1,
       "--bogus"},
      {"unknown command",
       {"frobnicate", "VAULT"},
       1,
       "unknown command frobnicate"},
      {"password from the command line",
       {"ls", "VAULT", "--password", kPassword},
       1,
       "--password"},
      {"two sources of one password",
       {"ls", "VAULT", "--password-file", file("master"), "--password-fd", "0"},
       1,
       "excludes"},
      {"option that needs --generate",
       {"add", "VAULT", "--title", "t", "--no-digits", "--password-file",
        file("master")},
       1,
       "--no-digits requires --generate"},
      {"every class turned off",
       {"gen", "--no-upper", "--no-lower", "--no-digits", "--no-symbols"},
       1,
       "every character class is turned off"},
  };
  const std::string vault = file("vault.kess");
  // Taken once, before the loop: no row may change the vault, so all of them are compared with the
  // same bytes.
  const std::vector<uint8_t> vault_before = read_file(vault);
  // The vault's lock file, made by the first command that changes the
  // vault and never removed, is the one name that may appear.
  auto folder_now = [] {
    std::vector<std::string> names = list_dir(dir_->path());
    // std::erase removes the elements equal to this name and does nothing if there is none, so the
    // list is the same before and after the lock file appears.
    std::erase(names, "vault.kess.lock");
    return names;
  };
  const std::vector<std::string> folder_before = folder_now();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args = row.args;
    // Just an argument that is exactly VAULT is replaced. The export row that names it twice gets
    // the same path as source and target, which is what it is there to test.
    for (std::string& arg : args) {
      if (arg == "VAULT") {
        arg = vault;
      }
    }
    Outcome run = run_kess(args, row.input);
    // EXPECT rather than ASSERT, so that one failing row does not hide the results of the rows
    // after it; SCOPED_TRACE adds the row's name to each failure.
    EXPECT_EQ(run.exit_code, row.exit_code) << run.err;
    EXPECT_EQ(run.out, "");
    // rfind with position 0 can match at the start alone, so this asks whether the error begins
    // with the program's name.
    EXPECT_EQ(run.err.rfind("kess: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(row.message), std::string::npos) << run.err;
    EXPECT_EQ(read_file(vault), vault_before);
    EXPECT_EQ(folder_now(), folder_before);
  }
}

// A number of seconds or days is a finite number in range: not a NaN,
// which every comparison lets through, nor an infinity or a negative.
TEST_F(KessBadInputTest, NonFiniteAndNegativeNumbersAreRefused) {
  struct Row {
    std::vector<std::string> command;  // VAULT stands for the vault's path
    std::string option;
    std::string range;
  };
  // The rm row would remove a real entry if its number were let through, so the vault comparison
  // below is a true check and not a formality.
  const Row rows[] = {
      {{"rm", "VAULT", kFirst, "--yes"}, "--wait", "0.000000 to 86400.000000"},
      {{"trash", "VAULT", "--empty"},
       "--older-than",
       "0.000000 to 1000000.000000"},
  };
  const std::string vault = file("vault.kess");
  const std::vector<uint8_t> vault_before = read_file(vault);
  for (const Row& row : rows) {
    // The spellings are those that C's strtod accepts as numbers, among them a NaN with something
    // in brackets. 1e400 looks like a plain number but is past the largest double, about 1.8e308,
    // and so overflows to infinity. -0.5 would slip through a check made after rounding to a whole
    // number.
    for (const char* value : {"nan", "NaN", "-nan", "nan(1)", "inf", "-inf",
                              "infinity", "-5", "-0.5", "1e400"}) {
      SCOPED_TRACE(row.option + " " + value);
      std::vector<std::string> args = row.command;
      // In both commands the vault is the second word, so its place is fixed and no search for
      // VAULT is needed.
      args[1] = vault;
      args.insert(args.end(),
                  {row.option, value, "--password-file", file("master")});
      Outcome run = run_kess(args);
      EXPECT_EQ(run.exit_code, 1) << run.err;
      // The message has to repeat the value as it was typed, nan(1) or 1e400, not the number it
      // was turned into.
      EXPECT_NE(run.err.find(row.option + ": Value " + value +
                             " not in range " + row.range),
                std::string::npos)
          << run.err;
      EXPECT_EQ(read_file(vault), vault_before);
    }
  }
}

// A vault with one entry, and its master password in a file of mode 0600.
struct SmallVault {
  TempDir dir;
  std::string vault = dir.file("small.kess");
  std::string master = dir.file("master");
  // The checks are EXPECT because gtest's ASSERT macros can't be used in a constructor.
  SmallVault() {
    Vault made = make_vault(kPassword);
    kess_entry entry = make_entry(kFirst, "only", "user", "url");
    EXPECT_EQ(kess_vault_add_entry(made.get(), &entry), KESS_OK);
    EXPECT_EQ(kess_vault_save(made.get(), vault.c_str()), KESS_OK);
    write_text(master, std::string(kPassword) + "\n");
  }
};

// A password file that others may read, or another user's, is refused as
// ssh refuses such a key, whichever option or setting names it; FIFOs and
// descriptors are how scripts pass passwords and are not checked.
TEST(KessPasswordFileTest, OneOthersMayReadIsRefusedUnlessAllowed) {
  SmallVault small;
  const std::string readable = small.dir.file("readable");
  write_text(readable, std::string(kPassword) + "\n");
  const std::string entry_file = small.dir.file("entry");
  write_text(entry_file, "entry password\n");
  struct Row {
    const char* name;
    mode_t mode;      // of the file that |args| name
    bool other_user;  // the file then belongs to uid 65534
    std::string file;
    std::vector<std::string> args;
    // False for the two rows that must work: the option that allows a readable file, and a file of
    // one's own with mode 0400, which is stricter than 0600 and just as good.
    bool refused;
  };
  const std::vector<std::string> add = {"add", small.vault, "--title", "new"};
  // Takes |args| by value and returns the longer copy, so |add| itself stays fit for use in
  // another row.
  auto with = [](std::vector<std::string> args,
                 const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  // The 0620 row shows that write permission for the group is refused even where it can't read. In
  // the entry and new password rows the master password file is a good one, so the refusal must
  // come from the second file.
  const Row rows[] = {
      {"0644 master password file",
       0644,
       false,
       readable,
       {"ls", small.vault, "--password-file", readable},
       true},
      {"0640: the group may read it",
       0640,
       false,
       readable,
       {"ls", small.vault, "--password-file", readable},
       true},
      {"0620: the group may write it",
       0620,
       false,
       readable,
       {"ls", small.vault, "--password-file", readable},
       true},
      {"0600 of another user",
       0600,
       true,
       readable,
       {"ls", small.vault, "--password-file", readable},
       true},
      {"0644 entry password file", 0644, false, entry_file,
       with(add, {"--password-file", small.master, "--entry-password-file",
                  entry_file}),
       true},
      {"0644 new master password file",
       0644,
       false,
       readable,
       {"passwd", small.vault, "--password-file", small.master,
        "--new-password-file", readable},
       true},
      {"0644 allowed",
       0644,
       false,
       readable,
       {"ls", small.vault, "--password-file", readable,
        "--allow-readable-password-file"},
       false},
      {"0400 of one's own",
       0400,
       false,
       readable,
       {"ls", small.vault, "--password-file", readable},
       false},
  };
  const std::vector<uint8_t> before = read_file(small.vault);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.other_user && geteuid() != 0) {
      continue;  // only root can give a file away
    }
    // Rows share the same files, so owner and mode are both set anew each time; otherwise a row
    // would inherit what the one before it left, such as a file given to another user.
    ASSERT_EQ(
        chown(row.file.c_str(), row.other_user ? 65534 : geteuid(), getegid()),
        0);
    ASSERT_EQ(chmod(row.file.c_str(), row.mode), 0);
    Outcome run = run_kess(row.args);
    if (!row.refused) {
      EXPECT_EQ(run.exit_code, 0) << run.err;
      continue;
    }
    EXPECT_EQ(run.exit_code, 1) << run.err;
    char mode[8];
    // Four octal digits with the leading zero, as the message prints them: 0640 becomes the text
    // 0640. With the closing NUL that takes 5 of the 8 bytes.
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(row.mode));
    EXPECT_NE(run.err.find(row.file + " holds the "), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find(std::string("mode ") + mode), std::string::npos)
        << run.err;
    // Changing the mode does not help with a file that belongs to someone else, so there the
    // advice must speak of a copy. For one's own file it must give the full command with the path.
    const std::string fix =
        row.other_user ? "chmod 600 the copy" : "chmod 600 " + row.file;
    EXPECT_NE(run.err.find(fix), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(read_file(small.vault), before);
  }

  // KESS_PASSWORD_FILE, as git's drivers read it.
  ASSERT_EQ(chown(readable.c_str(), geteuid(), getegid()), 0);
  ASSERT_EQ(chmod(readable.c_str(), 0644), 0);
  // The variable is set in the test's own process for the program it starts to inherit, and is
  // unset right after that run so that later commands do not pick it up.
  ASSERT_EQ(setenv("KESS_PASSWORD_FILE", readable.c_str(), 1), 0);
  Outcome textconv = run_kess({"textconv", small.vault});
  unsetenv("KESS_PASSWORD_FILE");
  EXPECT_EQ(textconv.exit_code, 1) << textconv.err;
  EXPECT_NE(textconv.err.find("mode 0644"), std::string::npos) << textconv.err;

  // A descriptor through /dev/fd, as a shell's <(...) gives it.
  Outcome piped = run_kess({"ls", small.vault, "--password-file", "/dev/fd/3"},
                           "", {{3, std::string(kPassword) + "\n"}});
  EXPECT_EQ(piped.exit_code, 0) << piped.err;
}

// A FIFO with no writer would block open() for ever (git diff through
// textconv would hang): kess waits a bounded time, then refuses, naming
// the file. A FIFO whose writer comes, and a character device, still read.
TEST(KessPasswordFileTest, AFifoWithNoWriterIsRefusedAfterTheWait) {
  SmallVault small;
  const std::string fifo = small.dir.file("fifo");
  // Mode 0600 keeps the permission check out of it, so a refusal can only be about the missing
  // writer.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::vector<uint8_t> before = read_file(small.vault);
  alarm(120);  // a hang fails the test rather than the whole run

  // --wait 1 keeps the test short and fixes the wording of the message, which names the limit as 1
  // second. The command is one that would change the vault, so the comparison after it shows that
  // giving up leaves nothing behind.
  Outcome added =
      run_kess({"add", small.vault, "--title", "never", "--generate",
                "--password-file", fifo, "--wait", "1"});
  EXPECT_EQ(added.exit_code, 1) << added.err;
  EXPECT_NE(added.err.find(fifo + " is a FIFO that no program wrote the "
                                  "master password into within 1 second "),
            std::string::npos)
      << added.err;
  EXPECT_EQ(read_file(small.vault), before);

  // No --wait: the default bound, as git's textconv runs it.
  ASSERT_EQ(setenv("KESS_PASSWORD_FILE", fifo.c_str(), 1), 0);
  Outcome textconv = run_kess({"textconv", small.vault});
  unsetenv("KESS_PASSWORD_FILE");
  EXPECT_EQ(textconv.exit_code, 1) << textconv.err;
  EXPECT_NE(textconv.err.find(fifo + " is a FIFO"), std::string::npos)
      << textconv.err;

  // Opening a FIFO for writing blocks until someone opens it for reading, so the writer needs a
  // process of its own. The child waits in open() until kess, started by the parent, opens the
  // other end; then the line goes through.
  pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    int fd = open(fifo.c_str(), O_WRONLY);
    std::string line = std::string(kPassword) + "\n";
    // _exit and not exit: the child is a copy of the test program, and exit would run its exit
    // handlers and flush output buffers it shares the content of with the parent. Success means
    // that the whole line was written.
    _exit(fd >= 0 && write(fd, line.data(), line.size()) ==
                         static_cast<ssize_t>(line.size())
              ? 0
              : 1);
  }
  Outcome listed = run_kess({"ls", small.vault, "--password-file", fifo});
  int status = 0;
  // Collects the child so that it does not stay behind as a zombie. This comes after the run,
  // since the child can't finish before kess has opened the FIFO.
  waitpid(writer, &status, 0);
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_NE(listed.out.find("only"), std::string::npos) << listed.out;

  // The complaint must be the missing first line, neither a FIFO without a writer nor a mode that
  // others may read. That shows the device was opened and read, although /dev/null is normally
  // readable by everyone.
  Outcome device =
      run_kess({"ls", small.vault, "--password-file", "/dev/null"});
  EXPECT_EQ(device.exit_code, 1) << device.err;
  EXPECT_NE(device.err.find("ended before its first line"), std::string::npos)
      << device.err;
  // Cancels the pending alarm, which would otherwise go off during whatever test runs next in this
  // process.
  alarm(0);
}

}  // namespace
}  // namespace kess_test
