// kess with the real git: as its merge and textconv driver (two clones of
// one repository edit the vault apart, and a pull merges them), as its
// credential helper, and keeping the vault's history in commits of its own.
#include "kessarin.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "kess_support.h"
#include "test_util.h"

#include <nlohmann/json.hpp>

namespace kess_test {
namespace {

// The master password of the vaults these tests build, except one made on purpose with another.
// SetUp writes it to the file that the drivers and helpers read.
constexpr char kPassword[] = "shared master";

// Reads a fixed-size field of a kess_entry. The length is bounded by the array, so a field filled
// to its last byte without a terminator is not read past its end.
template <size_t N>
std::string text(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

struct Shell {
  // Stays -1 when the shell could not be started or was ended by a signal, so a test expecting 0
  // fails in those cases too.
  int exit_code = -1;
  std::string out;  // standard output and error, mixed
};

// Runs |command| with /bin/sh in |dir|.
Shell sh(const std::string& dir, const std::string& command) {
  // The braces make the redirection cover every command of a chain, not just the last. The folder
  // stands in single quotes, so its path must hold none, and the command must not end in a
  // semicolon.
  std::string line = "cd '" + dir + "' && { " + command + "; } 2>&1";
  Shell result;
  FILE* pipe = popen(line.c_str(), "r");
  if (pipe == nullptr) {
    return result;
  }
  char buffer[4096];
  size_t n = 0;
  // Reading to the end before pclose matters: a command with more output than the pipe holds would
  // otherwise block or be cut off.
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    result.out.append(buffer, n);
  }
  int status = pclose(pipe);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::vector<kess_entry> load(const std::string& path) {
  kess_vault* vault = nullptr;
  EXPECT_EQ(kess_vault_open(kPassword, path.c_str(), &vault), KESS_OK) << path;
  // Takes ownership at once, so the vault is released on return, after the entries have been
  // copied out. When the open fails, the test is marked as failed and the caller gets an empty
  // list.
  Vault owned(vault);
  return vault == nullptr ? std::vector<kess_entry>() : entries_in(vault);
}

// Returns the first entry with that title, or null. The pointer leads into the caller's vector, so
// it must not outlive it, and a temporary vector must not be passed if the result is kept.
const kess_entry* titled(const std::vector<kess_entry>& entries,
                         const std::string& title) {
  auto found = std::find_if(
      entries.begin(), entries.end(),
      [&](const kess_entry& entry) { return text(entry.title) == title; });
  return found == entries.end() ? nullptr : &*found;
}

// Gives each test a temporary folder that serves as git's home, with kess set up there as merge
// driver and textconv. The environment is changed for the whole process, because the child
// processes inherit it, and is put back afterwards.
class KessGitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // git reads no configuration but the one written here.
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "GIT_CONFIG_NOSYSTEM",
                             "KESS_PASSWORD_FILE"}) {
      const char* value = getenv(name);
      // The value is copied, as the setenv calls below may invalidate the pointer from getenv. The
      // flag keeps a variable that was unset apart from one that was empty.
      saved_env_.emplace_back(name, value == nullptr ? "" : value,
                              value != nullptr);
    }
    setenv("HOME", dir_.path().c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("KESS_PASSWORD_FILE");
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    write_text(password_file(), std::string(kPassword) + "\n");
    std::string kess = kess_binary();
    // With HOME moved, --global writes into the temporary folder, not the user's own settings.
    // Turning pull.rebase off makes a pull merge diverged branches. For the driver, git replaces
    // %O, %A and %B with files holding the base, our and their version, and takes the result from
    // the %A file. For textconv it appends the file to show.
    std::string config =
        "git config --global user.name Tester && "
        "git config --global user.email tester@example.com && "
        "git config --global init.defaultBranch main && "
        "git config --global pull.rebase false && "
        "git config --global protocol.file.allow always && "
        "git config --global merge.kess.name 'kess vault' && "
        "git config --global merge.kess.driver '" +
        kess + " merge-driver --password-file " + password_file() +
        " %O %A %B %P' && "
        "git config --global diff.kess.textconv '" +
        kess + " textconv --password-file " + password_file() + "'";
    Shell configured = sh(dir_.path(), config);
    ASSERT_EQ(configured.exit_code, 0) << configured.out;
  }

  void TearDown() override {
    // Runs even when SetUp stops at a failed assertion, so the variables do not leak into the next
    // test.
    for (const auto& [name, value, was_set] : saved_env_) {
      if (was_set) {
        setenv(name.c_str(), value.c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

  std::string password_file() const { return dir_.file("master"); }

  // kess in |clone| on its vault, with the shared master password.
  Outcome kess(const std::string& clone, std::vector<std::string> args) {
    // The command name must come first in args, since the vault is inserted right behind it. The
    // password file goes last, after the options of the command.
    args.insert(args.begin() + 1, dir_.file(clone) + "/vault.kess");
    args.insert(args.end(), {"--password-file", password_file()});
    return run_kess(args);
  }

  std::string id_of(const std::string& clone, const std::string& title) {
    std::vector<kess_entry> entries = load(dir_.file(clone) + "/vault.kess");
    const kess_entry* entry = titled(entries, title);
    // The id is copied into a string, because entry points into a vector that ends with this
    // method. An unknown title gives an empty string.
    return entry == nullptr ? "" : text(entry->id);
  }

  TempDir dir_;
  // Name, former value and whether the variable was set at all.
  std::vector<std::tuple<std::string, std::string, bool>> saved_env_;
};

// Builds one vault, clones it, lets both sides change it and pulls. The checks then cover the
// merged entries, the history of the entry both sides edited, and the readable log, which must
// show no password.
TEST_F(KessGitTest, PullMergesVaultsEditedInTwoClones) {
  // The shared start: three entries, committed and pushed.
  ASSERT_EQ(sh(dir_.path(),
               "git init -q --bare origin.git && "
               "git clone -q origin.git one")
                .exit_code,
            0);
  {
    // The first vault is made through the library so that its passwords are known texts. The block
    // closes it before git and the kess program touch the file.
    Vault vault = make_vault(kPassword);
    const char* titles[] = {"mail", "bank", "shop"};
    for (const char* title : titles) {
      kess_entry entry = make_entry("", title, "user-" + std::string(title));
      // The entry is made with an empty id and gets its own UUID before it is added. Both clones
      // later find the same record by this id.
      kess_generate_uuid(entry.id);
      fill_field(entry.password, "start-" + std::string(title));
      ASSERT_EQ(kess_vault_add_entry(vault.get(), &entry), KESS_OK);
    }
    std::string path = dir_.file("one/vault.kess");
    ASSERT_EQ(kess_vault_save(vault.get(), path.c_str()), KESS_OK);
  }
  // The attributes name the "kess" drivers configured in SetUp, and being committed they reach the
  // second clone as well. Ignoring the lock files keeps them out of the commits and out of the
  // status check after the merge.
  Shell start = sh(dir_.file("one"),
                   "echo '*.kess merge=kess diff=kess' > .gitattributes && "
                   "echo '*.kess.lock' > .gitignore && "
                   "git add . && git commit -q -m start && git push -q");
  ASSERT_EQ(start.exit_code, 0) << start.out;
  ASSERT_EQ(sh(dir_.path(), "git clone -q origin.git two").exit_code, 0);

  // Read from one clone but valid in both, because the vault was committed before the second was
  // made.
  std::string mail = id_of("one", "mail");
  std::string bank = id_of("one", "bank");
  std::string shop = id_of("one", "shop");
  ASSERT_FALSE(mail.empty() || bank.empty() || shop.empty());
  auto run = [](const Outcome& outcome) {
    EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
  };

  // Two changes mail first; one changes it a second later and pushes, so
  // the newer edit is the one the pull brings in.
  run(kess("two", {"add", "--title", "from-two", "--generate"}));
  run(kess("two", {"edit", shop, "--username", "shop-by-two", "--generate"}));
  run(kess("two", {"edit", mail, "--username", "mail-by-two"}));
  sleep(1);
  run(kess("one", {"add", "--title", "from-one", "--generate"}));
  run(kess("one", {"edit", bank, "--username", "bank-by-one", "--generate"}));
  run(kess("one", {"edit", mail, "--username", "mail-by-one", "--generate"}));
  // The first clone pushes while the second merely commits. The histories have then diverged, so
  // the pull cannot fast-forward and has to run the merge driver on the vault.
  Shell pushed = sh(dir_.file("one"), "git commit -q -am one && git push -q");
  ASSERT_EQ(pushed.exit_code, 0) << pushed.out;
  Shell committed = sh(dir_.file("two"), "git commit -q -am two");
  ASSERT_EQ(committed.exit_code, 0) << committed.out;

  Shell pull = sh(dir_.file("two"), "git pull --no-edit");
  ASSERT_EQ(pull.exit_code, 0) << pull.out;
  EXPECT_EQ(pull.out.find("CONFLICT"), std::string::npos) << pull.out;
  // Empty output means the merge was committed and that the driver left no stray file beside the
  // vault.
  Shell status = sh(dir_.file("two"), "git status --porcelain");
  EXPECT_EQ(status.out, "") << "the work tree is not clean";

  std::vector<kess_entry> merged = load(dir_.file("two/vault.kess"));
  ASSERT_NE(titled(merged, "from-one"), nullptr);
  ASSERT_NE(titled(merged, "from-two"), nullptr);
  ASSERT_NE(titled(merged, "bank"), nullptr);
  ASSERT_NE(titled(merged, "shop"), nullptr);
  ASSERT_NE(titled(merged, "mail"), nullptr);
  EXPECT_EQ(text(titled(merged, "bank")->username), "bank-by-one");
  EXPECT_EQ(text(titled(merged, "shop")->username), "shop-by-two");
  // The id is unchanged, so the merge joined the two edits in one record and did not put a new one
  // in its place.
  EXPECT_EQ(text(titled(merged, "mail")->id), mail);
  EXPECT_EQ(text(titled(merged, "mail")->username), "mail-by-one");
  // Both changed mail's username: the older edit is kept in its history,
  // and no conflict copy clutters the vault.
  EXPECT_EQ(merged.size(), 5u);
  Outcome history = kess("two", {"show", mail, "--history", "--json"});
  ASSERT_EQ(history.exit_code, 0) << history.err;
  nlohmann::json versions = nlohmann::json::parse(history.out)["history"];
  ASSERT_FALSE(versions.empty()) << history.out;
  EXPECT_EQ(versions[0]["username"], "mail-by-two");

  // The history through textconv, the merge's own diff included (-m):
  // titles and user names, no password.
  Shell log = sh(dir_.file("two"), "git log -p -m --no-color");
  ASSERT_EQ(log.exit_code, 0) << log.out;
  for (const char* shown :
       {"from-one", "from-two", "mail-by-one", "mail-by-two", "bank-by-one"}) {
    EXPECT_NE(log.out.find(shown), std::string::npos) << shown;
  }
  // Git prints this for a binary file it cannot show as text, so its absence means that textconv
  // ran for the vault's diffs.
  EXPECT_EQ(log.out.find("Binary files"), std::string::npos) << log.out;
  // Collects each password the log could give away: the master password and those in every
  // committed version of the vault, in both clones. Passwords that an edit has since replaced are
  // included, because old versions still hold them.
  std::vector<std::string> passwords = {kPassword};
  for (const char* clone : {"one", "two"}) {
    Shell revisions = sh(dir_.file(clone), "git rev-list --all");
    for (const std::string& revision : lines_of(revisions.out)) {
      // The same file is overwritten for each revision. All of them open with one master password,
      // as no step changes it.
      std::string saved = dir_.file("old.kess");
      ASSERT_EQ(sh(dir_.file(clone),
                   "git show " + revision + ":vault.kess > " + saved)
                    .exit_code,
                0);
      for (const kess_entry& entry : load(saved)) {
        passwords.push_back(text(entry.password));
      }
    }
  }
  // Guards against loops that gathered nothing, which would let the search below pass. The steps
  // above give 1 + (3 + 4) + (3 + 4 + 4 + 5) = 24, repeats included.
  ASSERT_GT(passwords.size(), 10u);
  for (const std::string& password : passwords) {
    // An empty text is found at position 0 of any log, so the search would report a leak that is
    // none.
    ASSERT_FALSE(password.empty());
    EXPECT_EQ(log.out.find(password), std::string::npos) << password;
  }
}

TEST_F(KessGitTest, TheMergeDriverFailsOnAWrongPasswordAndLeavesOursAlone) {
  Vault ours_vault = make_vault(kPassword);
  Vault theirs_vault = make_vault("another master");
  kess_entry entry = make_entry("id-1", "mail");
  ASSERT_EQ(kess_vault_add_entry(theirs_vault.get(), &entry), KESS_OK);
  std::string ours = dir_.file("ours.kess");
  std::string theirs = dir_.file("theirs.kess");
  std::string base = dir_.file("base.kess");
  ASSERT_EQ(kess_vault_save(ours_vault.get(), ours.c_str()), KESS_OK);
  ASSERT_EQ(kess_vault_save(theirs_vault.get(), theirs.c_str()), KESS_OK);
  write_text(base, "");  // no common version
  // Git takes our file as the result of the merge, so a failed driver must leave its bytes as they
  // were. Comparing the raw bytes also catches a vault that was saved again with equal content.
  std::vector<uint8_t> before = read_file(ours);
  Outcome failed = run_kess(
      {"merge-driver", "--password-file", password_file(), base, ours, theirs});
  EXPECT_EQ(failed.exit_code, 4) << failed.err;
  EXPECT_EQ(read_file(ours), before);

  // With theirs' password it merges, and ours keeps its own password.
  write_text(dir_.file("theirs-password"), "another master\n");
  Outcome merged = run_kess({"merge-driver", "--password-file", password_file(),
                             "--other-password-file",
                             dir_.file("theirs-password"), base, ours, theirs});
  ASSERT_EQ(merged.exit_code, 0) << merged.err;
  // Opening with the shared password proves that ours kept it. Ours held no entry before, so the
  // one found here came from theirs.
  std::vector<kess_entry> entries = load(ours);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(text(entries[0].title), "mail");

  // No password source at all: refused, naming the setting.
  Outcome none = run_kess({"textconv", ours});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_NE(none.err.find("KESS_PASSWORD_FILE"), std::string::npos) << none.err;
  setenv("KESS_PASSWORD_FILE", password_file().c_str(), 1);
  Outcome listed = run_kess({"textconv", ours});
  // Unset before the assertion, which would leave the test early on failure with the variable
  // still in place.
  unsetenv("KESS_PASSWORD_FILE");
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_EQ(listed.out.substr(0, 10), "id-1  mail") << listed.out;
}

// A vault at |path| holding |entries|.
void save_vault_with(const std::string& path,
                     const std::vector<kess_entry>& entries) {
  Vault vault = make_vault(kPassword);
  for (const kess_entry& entry : entries) {
    ASSERT_EQ(kess_vault_add_entry(vault.get(), &entry), KESS_OK);
  }
  ASSERT_EQ(kess_vault_save(vault.get(), path.c_str()), KESS_OK);
}

kess_entry credential_entry(const std::string& id, const std::string& url,
                            const std::string& username,
                            const std::string& password, int64_t modified) {
  // The title is built from the id and holds no host, so a lookup that finds such an entry did so
  // by its URL. The modified time is the caller's, as it decides which of several matches is the
  // newest.
  kess_entry entry = make_entry(id, "t-" + id, username, url);
  fill_field(entry.password, password);
  entry.created = 1000;
  entry.modified = modified;
  return entry;
}

// Git is in the middle here: its approve, fill and reject actions call the helper with store, get
// and erase. The test follows one account through saving, lookup, a changed password and
// rejection.
TEST_F(KessGitTest, GitCredentialApproveFillRejectGoThroughTheVault) {
  std::string vault = dir_.file("vault.kess");
  save_vault_with(vault, {});
  // An absolute path is run as it is; no prompt may stand in for the helper.
  std::string git = "GIT_TERMINAL_PROMPT=0 git -c credential.helper='" +
                    std::string(kess_binary()) +
                    " credential --password-file " + password_file() + " " +
                    vault + "' credential ";
  auto credential = [&](const std::string& action, const std::string& input) {
    // The input is the format string of the shell's printf, which turns each written \n into a
    // line break. It must therefore hold no percent sign and no single quote.
    return sh(dir_.path(), "printf '" + input + "' | " + git + action);
  };
  std::string alice =
      "protocol=https\\nhost=git.example.org\\nusername=alice\\n";
  Shell approved = credential("approve", alice + "password=first\\n\\n");
  ASSERT_EQ(approved.exit_code, 0) << approved.out;
  Shell filled =
      credential("fill", "protocol=https\\nhost=git.example.org\\n\\n");
  ASSERT_EQ(filled.exit_code, 0) << filled.out;
  EXPECT_NE(filled.out.find("username=alice\npassword=first\n"),
            std::string::npos)
      << filled.out;
  std::vector<kess_entry> stored = load(vault);
  // The entry's title is the bare host and its URL the scheme and host, both taken from the
  // request git sent.
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(text(stored[0].title), "git.example.org");
  EXPECT_EQ(text(stored[0].url), "https://git.example.org");
  EXPECT_EQ(text(stored[0].username), "alice");

  // A new password for the same account updates that entry, and the old
  // one stays in its history.
  ASSERT_EQ(credential("approve", alice + "password=second\\n\\n").exit_code,
            0);
  stored = load(vault);
  // Scheme, host and user name match the stored entry, so storing again changes it and adds no
  // second one.
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(text(stored[0].password), "second");
  Outcome history =
      run_kess({"show", vault, text(stored[0].id), "--history", "--reveal",
                "--json", "--password-file", password_file()});
  ASSERT_EQ(history.exit_code, 0) << history.err;
  nlohmann::json versions = nlohmann::json::parse(history.out)["history"];
  ASSERT_EQ(versions.size(), 1u) << history.out;
  EXPECT_EQ(versions[0]["password"], "first");

  // A rejected password moves its entry to the trash; fill then finds
  // nothing, and git, which may not prompt, fails.
  ASSERT_EQ(credential("reject", alice + "password=second\\n\\n").exit_code, 0);
  stored = load(vault);
  // The trashed entry is still in the vault file and still loaded. Rejecting a password can thus
  // be undone.
  ASSERT_EQ(stored.size(), 1u) << "the entry was purged";
  Outcome trash =
      run_kess({"trash", vault, "--password-file", password_file()});
  EXPECT_NE(trash.out.find("git.example.org"), std::string::npos) << trash.out;
  Shell after =
      credential("fill", "protocol=https\\nhost=git.example.org\\n\\n");
  EXPECT_NE(after.exit_code, 0) << after.out;
  EXPECT_EQ(after.out.find("password=second"), std::string::npos) << after.out;
}

TEST_F(KessGitTest, CredentialGetAnswersWithTheNewestMatchingEntry) {
  std::string vault = dir_.file("vault.kess");
  // The five differ in what a lookup must get right: a trailing slash, a user, path and query in
  // the URL, another scheme, another host, and no scheme at all. The last is the newest of them,
  // so it would win the https lookups if it were wrongly matched.
  save_vault_with(
      vault,
      {credential_entry("a1", "https://git.example.org/", "u1", "older", 2000),
       credential_entry("b2", "https://u2@git.example.org/team/repo.git?x=1",
                        "u2", "newer", 3000),
       credential_entry("c3", "http://git.example.org", "u3", "plain", 4000),
       credential_entry("d4", "https://other.example.org", "u4", "other", 5000),
       credential_entry("e5", "git.example.org", "u5", "no-scheme", 6000)});
  struct Case {
    std::string input;
    std::string answer;
    bool warned;
  };
  // The first request fits a1 and b2; b2 wins with 3000 over 2000, and a warning tells of the
  // choice. A user name narrows it to a1, and the host's case does not matter. A path has to match
  // whole: team/repo.git finds b2, but team finds nothing. Lines with other keys are passed over,
  // and a request without a protocol gets no answer.
  const Case cases[] = {
      {"protocol=https\nhost=git.example.org\n\n",
       "username=u2\npassword=newer\n", true},
      {"protocol=https\nhost=GIT.Example.org\nusername=u1\n",
       "username=u1\npassword=older\n", false},
      {"protocol=https\nhost=git.example.org\npath=team/repo.git\n"
       "wwwauth[]=Basic realm=\"x\"\ncapability[]=authtype\n\n",
       "username=u2\npassword=newer\n", false},
      {"protocol=https\nhost=git.example.org\npath=team\n\n", "", false},
      {"protocol=http\nhost=git.example.org\n\n",
       "username=u3\npassword=plain\n", false},
      {"protocol=https\nhost=none.example.org\n\n", "", false},
      {"host=git.example.org\n\n", "", false},
  };
  for (const Case& c : cases) {
    Outcome got = run_kess(
        {"credential", vault, "get", "--password-file", password_file()},
        c.input);
    // Finding no entry is no error: the exit code is 0 and the output empty, which lets git go on
    // to its next source.
    EXPECT_EQ(got.exit_code, 0) << c.input << got.err;
    EXPECT_EQ(got.out, c.answer) << c.input;
    // The warning goes to standard error, because git reads standard output as the answer.
    EXPECT_EQ(got.err.find("entries match") != std::string::npos, c.warned)
        << c.input << got.err;
  }

  // A line without its '=', and one past any credential's length, are
  // refused; nothing is answered.
  for (const std::string& input :
       {std::string("protocol=https\nhost\n\n"),
        "protocol=https\nhost=" + std::string(40000, 'h') + "\n\n"}) {
    Outcome refused = run_kess(
        {"credential", vault, "get", "--password-file", password_file()},
        input);
    EXPECT_NE(refused.exit_code, 0) << refused.err;
    EXPECT_EQ(refused.out, "");
  }
}

TEST_F(KessGitTest, CredentialWithoutAgentOrTerminalDoesNothingAtOnce) {
  std::string vault = dir_.file("vault.kess");
  save_vault_with(vault, {credential_entry("a1", "https://git.example.org",
                                           "u1", "secret", 2000)});
  std::vector<uint8_t> before = read_file(vault);
  // The socket lies in a folder that was not created, so no agent can be reached. With no password
  // file given either, the helper has no way to open the vault.
  ScopedEnv no_agent("KESS_AGENT_SOCK", dir_.file("none/agent.sock").c_str());
  auto start = std::chrono::steady_clock::now();
  Outcome got = run_kess({"credential", vault, "get"},
                         "protocol=https\nhost=git.example.org\n\n");
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  EXPECT_EQ(got.exit_code, 0) << got.err;
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err, "");
  // A generous limit meant to catch a helper that waits for input or retries, not to measure
  // speed.
  EXPECT_LT(seconds, 5.0);

  // Here the user would lose something without notice, so unlike get these two say on standard
  // error that nothing was done. The exit code is still 0.
  for (const char* action : {"store", "erase"}) {
    Outcome changed = run_kess(
        {"credential", vault, action},
        "protocol=https\nhost=git.example.org\nusername=u1\npassword=new\n\n");
    EXPECT_EQ(changed.exit_code, 0) << action << changed.err;
    EXPECT_EQ(changed.out, "") << action;
    EXPECT_NE(changed.err.find("nothing"), std::string::npos)
        << action << changed.err;
  }
  EXPECT_EQ(read_file(vault), before);
}

TEST_F(KessGitTest, AutocommitCommitsOnlyTheVaultAfterEachChange) {
  std::string repo = dir_.file("repo");
  ASSERT_EQ(sh(dir_.path(), "git init -q repo").exit_code, 0);
  save_vault_with(repo + "/vault.kess", {});
  // The other file is staged but not committed before kess runs. A plain commit would sweep it in,
  // so it shows whether the automatic commits are limited to the vault.
  Shell start = sh(repo,
                   "echo '*.kess.lock' > .gitignore && git add . && "
                   "git commit -q -m start && git config kess.autocommit true "
                   "&& echo other > other.txt && git add other.txt");
  ASSERT_EQ(start.exit_code, 0) << start.out;

  Outcome added = kess("repo", {"add", "--title", "secret-title", "--username",
                                "secret-user", "--generate"});
  ASSERT_EQ(added.exit_code, 0) << added.err;
  std::string id = lines_of(added.out).at(0);
  ASSERT_EQ(kess("repo", {"edit", id, "--username", "other-user"}).exit_code,
            0);
  ASSERT_EQ(kess("repo", {"rm", id, "--yes"}).exit_code, 0);
  // Removing put the entry in the trash, so it can still be read from the file. Its generated
  // password is needed for the search further down.
  std::string password = text(load(repo + "/vault.kess").at(0).password);
  ASSERT_FALSE(password.empty());

  Shell log = sh(repo, "git log --format=%s");
  // The log lists the newest first. The messages carry the command and the first eight characters
  // of the id, and no title or user name.
  EXPECT_EQ(log.out, "kess: rm " + id.substr(0, 8) + "\nkess: edit " +
                         id.substr(0, 8) + "\nkess: add " + id.substr(0, 8) +
                         "\nstart\n");
  // The empty format drops the messages, leaving one file name for each of the three automatic
  // commits.
  Shell touched = sh(repo, "git log -3 --format= --name-only");
  EXPECT_EQ(touched.out, "vault.kess\nvault.kess\nvault.kess\n");
  Shell status = sh(repo, "git status --porcelain --untracked-files=no");
  // The other file is still staged as it was, and the vault is not listed because its last change
  // is committed.
  EXPECT_EQ(status.out, "A  other.txt\n");
  // Gathers all that can be read without the master password: the full messages, and the file
  // names and object ids of each commit's tree.
  Shell shown = sh(repo,
                   "git log --format=%B && for c in $(git rev-list HEAD); do "
                   "git ls-tree -r $c; done");
  for (const std::string& secret :
       {std::string("secret-title"), std::string("secret-user"),
        std::string("other-user"), password}) {
    EXPECT_EQ(shown.out.find(secret), std::string::npos) << secret;
  }

  // kess git runs git in the vault's folder and exits as it does.
  Outcome counted =
      run_kess({"git", repo + "/vault.kess", "rev-list", "--count", "HEAD"});
  EXPECT_EQ(counted.exit_code, 0) << counted.err;
  // The start commit and the three for add, edit and rm.
  EXPECT_EQ(counted.out, "4\n");
  // With these options git exits with 1 for an unknown name and prints nothing, so the code seen
  // here is git's own.
  EXPECT_EQ(run_kess({"git", repo + "/vault.kess", "rev-parse", "--verify",
                      "-q", "no-such-branch"})
                .exit_code,
            1);
  // A first word that is git's leaves the vault to --vault or to the one
  // kess chooses; one that names a vault (a path, a .kess name) is VAULT,
  // whatever KESS_VAULT says.
  struct GitLine {
    const char* chosen;  // KESS_VAULT
    std::vector<std::string> line;
  };
  const std::string in_repo = repo + "/vault.kess";
  const std::string elsewhere = dir_.file("no-such-folder") + "/v.kess";
  // In the last two rows KESS_VAULT points into a folder that does not exist, so a run that used
  // it could not count four commits. The vault named in the third row does not exist either; its
  // name is enough, and its folder is the repository.
  for (const GitLine& c : std::vector<GitLine>{
           {in_repo.c_str(), {"git", "rev-list", "--count", "HEAD"}},
           {elsewhere.c_str(),
            {"git", "--vault", in_repo, "rev-list", "--count", "HEAD"}},
           {elsewhere.c_str(),
            {"git", repo + "/not-yet.kess", "rev-list", "--count", "HEAD"}}}) {
    ScopedEnv chosen("KESS_VAULT", c.chosen);
    Outcome run = run_kess(c.line);
    EXPECT_EQ(run.exit_code, 0) << c.line[1] << ": " << run.err;
    EXPECT_EQ(run.out, "4\n") << c.line[1];
  }

  // A commit that git refuses is a warning: the change is saved.
  write_text(repo + "/.git/index.lock", "");
  Outcome blocked = kess("repo", {"restore", id});
  EXPECT_EQ(blocked.exit_code, 0) << blocked.err;
  EXPECT_NE(blocked.err.find("git"), std::string::npos) << blocked.err;
  // Removed so that the git commands below work on an unlocked repository.
  unlink((repo + "/.git/index.lock").c_str());
  EXPECT_EQ(sh(repo, "git rev-list --count HEAD").out, "4\n");
  // A blank and then M means changed in the work tree but not staged: the restored entry reached
  // the vault file, while the count of commits stayed at four.
  EXPECT_EQ(sh(repo, "git status --porcelain vault.kess").out.substr(0, 2),
            " M");
}

}  // namespace
}  // namespace kess_test
