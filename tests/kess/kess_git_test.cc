// kess as git's merge and textconv driver, with the real git: two clones
// of one repository edit the vault apart, and a pull merges them.
#include "kessarin.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "kess_support.h"
#include "test_util.h"

#include <nlohmann/json.hpp>

namespace kess_test {
namespace {

constexpr char kPassword[] = "shared master";

template <size_t N>
std::string text(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

struct Shell {
  int exit_code = -1;
  std::string out;  // standard output and error, mixed
};

// Runs |command| with /bin/sh in |dir|.
Shell sh(const std::string& dir, const std::string& command) {
  std::string line = "cd '" + dir + "' && { " + command + "; } 2>&1";
  Shell result;
  FILE* pipe = popen(line.c_str(), "r");
  if (pipe == nullptr) {
    return result;
  }
  char buffer[4096];
  size_t n = 0;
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
  Vault owned(vault);
  return vault == nullptr ? std::vector<kess_entry>() : entries_in(vault);
}

const kess_entry* titled(const std::vector<kess_entry>& entries,
                         const std::string& title) {
  auto found = std::find_if(
      entries.begin(), entries.end(),
      [&](const kess_entry& entry) { return text(entry.title) == title; });
  return found == entries.end() ? nullptr : &*found;
}

class KessGitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // git reads no configuration but the one written here.
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "GIT_CONFIG_NOSYSTEM",
                             "KESS_PASSWORD_FILE"}) {
      const char* value = getenv(name);
      saved_env_.emplace_back(name, value == nullptr ? "" : value,
                              value != nullptr);
    }
    setenv("HOME", dir_.path().c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("KESS_PASSWORD_FILE");
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    write_text(password_file(), std::string(kPassword) + "\n");
    std::string kess = kess_binary();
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
    args.insert(args.begin() + 1, dir_.file(clone) + "/vault.kess");
    args.insert(args.end(), {"--password-file", password_file()});
    return run_kess(args);
  }

  std::string id_of(const std::string& clone, const std::string& title) {
    std::vector<kess_entry> entries = load(dir_.file(clone) + "/vault.kess");
    const kess_entry* entry = titled(entries, title);
    return entry == nullptr ? "" : text(entry->id);
  }

  TempDir dir_;
  std::vector<std::tuple<std::string, std::string, bool>> saved_env_;
};

TEST_F(KessGitTest, PullMergesVaultsEditedInTwoClones) {
  // The shared start: three entries, committed and pushed.
  ASSERT_EQ(sh(dir_.path(),
               "git init -q --bare origin.git && "
               "git clone -q origin.git one")
                .exit_code,
            0);
  {
    Vault vault = make_vault(kPassword);
    const char* titles[] = {"mail", "bank", "shop"};
    for (const char* title : titles) {
      kess_entry entry = make_entry("", title, "user-" + std::string(title));
      kess_generate_uuid(entry.id);
      fill_field(entry.password, "start-" + std::string(title));
      ASSERT_EQ(kess_vault_add_entry(vault.get(), &entry), KESS_OK);
    }
    std::string path = dir_.file("one/vault.kess");
    ASSERT_EQ(kess_vault_save(vault.get(), path.c_str()), KESS_OK);
  }
  Shell start = sh(dir_.file("one"),
                   "echo '*.kess merge=kess diff=kess' > .gitattributes && "
                   "echo '*.kess.lock' > .gitignore && "
                   "git add . && git commit -q -m start && git push -q");
  ASSERT_EQ(start.exit_code, 0) << start.out;
  ASSERT_EQ(sh(dir_.path(), "git clone -q origin.git two").exit_code, 0);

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
  Shell pushed = sh(dir_.file("one"), "git commit -q -am one && git push -q");
  ASSERT_EQ(pushed.exit_code, 0) << pushed.out;
  Shell committed = sh(dir_.file("two"), "git commit -q -am two");
  ASSERT_EQ(committed.exit_code, 0) << committed.out;

  Shell pull = sh(dir_.file("two"), "git pull --no-edit");
  ASSERT_EQ(pull.exit_code, 0) << pull.out;
  EXPECT_EQ(pull.out.find("CONFLICT"), std::string::npos) << pull.out;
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
  EXPECT_EQ(log.out.find("Binary files"), std::string::npos) << log.out;
  std::vector<std::string> passwords = {kPassword};
  for (const char* clone : {"one", "two"}) {
    Shell revisions = sh(dir_.file(clone), "git rev-list --all");
    for (const std::string& revision : lines_of(revisions.out)) {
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
  ASSERT_GT(passwords.size(), 10u);
  for (const std::string& password : passwords) {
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
  std::vector<kess_entry> entries = load(ours);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(text(entries[0].title), "mail");

  // No password source at all: refused, naming the setting.
  Outcome none = run_kess({"textconv", ours});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_NE(none.err.find("KESS_PASSWORD_FILE"), std::string::npos) << none.err;
  setenv("KESS_PASSWORD_FILE", password_file().c_str(), 1);
  Outcome listed = run_kess({"textconv", ours});
  unsetenv("KESS_PASSWORD_FILE");
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_EQ(listed.out.substr(0, 10), "id-1  mail") << listed.out;
}

}  // namespace
}  // namespace kess_test
