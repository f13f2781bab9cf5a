// The vault a command uses when its command line names none: KESS_VAULT,
// then the settings file's vault, then the default path; how the count of
// positionals tells a VAULT from the command's next argument; kess init of
// the default vault; kess config; and the messages that name the vault.
// HOME and the XDG folders point into a temporary folder.
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kess_support.h"
#include "test_util.h"

namespace kess_test {
namespace {

unsigned mode_of(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

class KessDefaultVaultTest : public ::testing::Test {
 protected:
  KessDefaultVaultTest()
      : home_("HOME", home().c_str()),
        config_home_("XDG_CONFIG_HOME", nullptr),
        data_home_("XDG_DATA_HOME", nullptr),
        vault_("KESS_VAULT", nullptr),
        password_("KESS_PASSWORD_FILE", password_file().c_str()),
        no_agent_("KESS_NO_AGENT", "1") {
    mkdir(home().c_str(), 0700);
    write_text(password_file(), "default master\n");
    chmod(password_file().c_str(), 0600);
  }

  std::string home() const { return dir_.file("home"); }
  std::string password_file() const { return dir_.file("master"); }
  std::string default_vault() const {
    return home() + "/.local/share/kess/vault.kess";
  }
  std::string config() const { return home() + "/.config/kess/config"; }
  void write_config(const std::string& text) const {
    mkdir((home() + "/.config").c_str(), 0700);
    mkdir((home() + "/.config/kess").c_str(), 0700);
    write_text(config(), text);
  }

  // A vault at |path| (the default when empty) whose entry "mail" has the
  // user name |username|.
  void make_vault(const std::string& path, const std::string& username) {
    // init takes its new master password from an option only.
    std::vector<std::string> init = {"init", "--password-file",
                                     password_file()};
    std::vector<std::string> add = {"add",        "--title", "mail",
                                    "--username", username,  "--generate"};
    if (!path.empty()) {
      init.push_back(path);
      add.insert(add.begin() + 1, path);
    }
    Outcome made = run_kess(init);
    ASSERT_EQ(made.exit_code, 0) << made.err;
    Outcome added = run_kess(add);
    ASSERT_EQ(added.exit_code, 0) << added.err;
  }

  TempDir dir_;
  ScopedEnv home_, config_home_, data_home_, vault_, password_, no_agent_;
};

TEST_F(KessDefaultVaultTest,
       VaultArgumentThenEnvironmentThenConfigThenDefault) {
  const std::string argument = dir_.file("argument.kess");
  const std::string variable = dir_.file("variable.kess");
  // Named by the settings file through ~/.
  const std::string configured = home() + "/configured.kess";
  const std::string data_home = dir_.file("data");
  const std::string config_home = dir_.file("settings");
  make_vault(argument, "argument");
  make_vault(variable, "variable");
  make_vault(configured, "configured");
  make_vault("", "default");
  {
    ScopedEnv data("XDG_DATA_HOME", data_home.c_str());
    make_vault("", "data home");
  }
  ASSERT_TRUE(file_exists(data_home + "/kess/vault.kess"));
  mkdir(config_home.c_str(), 0700);
  mkdir((config_home + "/kess").c_str(), 0700);
  write_text(config_home + "/kess/config", "vault = ~/configured.kess\n");

  struct Row {
    const char* name;
    std::vector<std::string> vault_words;  // before ENTRY
    bool variable_set;
    const char* config;  // in ~/.config/kess/config; null: no file
    bool config_home;    // XDG_CONFIG_HOME names the folder above
    bool data_home;      // XDG_DATA_HOME names the folder above
    const char* expected;
  };
  const Row rows[] = {
      {"the default under HOME", {}, false, nullptr, false, false, "default"},
      {"the default under XDG_DATA_HOME",
       {},
       false,
       nullptr,
       false,
       true,
       "data home"},
      {"a config without vault: the default",
       {},
       false,
       "# nothing\n",
       false,
       false,
       "default"},
      {"the config's vault, ~/ expanded",
       {},
       false,
       "vault = ~/configured.kess\n",
       false,
       true,
       "configured"},
      {"the config under XDG_CONFIG_HOME",
       {},
       false,
       nullptr,
       true,
       false,
       "configured"},
      {"KESS_VAULT over the config",
       {},
       true,
       "vault = ~/configured.kess\n",
       false,
       false,
       "variable"},
      {"VAULT over KESS_VAULT",
       {argument},
       true,
       "vault = ~/configured.kess\n",
       false,
       false,
       "argument"},
      {"--vault over KESS_VAULT",
       {"--vault", argument},
       true,
       "vault = ~/configured.kess\n",
       false,
       false,
       "argument"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    unlink(config().c_str());
    if (row.config != nullptr) {
      write_config(row.config);
    }
    ScopedEnv variable_env("KESS_VAULT",
                           row.variable_set ? variable.c_str() : nullptr);
    ScopedEnv config_env("XDG_CONFIG_HOME",
                         row.config_home ? config_home.c_str() : nullptr);
    ScopedEnv data_env("XDG_DATA_HOME",
                       row.data_home ? data_home.c_str() : nullptr);
    std::vector<std::string> args = {"show"};
    args.insert(args.end(), row.vault_words.begin(), row.vault_words.end());
    args.insert(args.end(), {"mail", "--field", "username"});
    Outcome shown = run_kess(args);
    EXPECT_EQ(shown.exit_code, 0) << shown.err;
    EXPECT_EQ(shown.out, std::string(row.expected) + "\n");
  }
  // --vault, as the options every command shares, may come before the
  // command's name.
  EXPECT_EQ(
      run_kess({"--vault", argument, "show", "mail", "--field", "username"})
          .out,
      "argument\n");
}

// Where VAULT may be left out, the number of positionals alone says
// whether the first is VAULT: never whether a file of that name exists.
TEST_F(KessDefaultVaultTest, TheCountTellsTheVaultFromTheNextArgument) {
  const std::string other = dir_.file("other.kess");
  make_vault(other, "other");
  make_vault("", "default");
  // An entry of the default vault whose title is the other vault's path.
  ASSERT_EQ(
      run_kess({"add", "--title", other, "--username", "titled", "--generate"})
          .exit_code,
      0);
  const std::string note = dir_.file("note");
  write_text(note, "in the default\n");
  ASSERT_EQ(run_kess({"attach", other, note, "--name", "mail"}).exit_code, 0);
  write_text(note, "in the other\n");
  ASSERT_EQ(run_kess({"attach", other, "mail", note}).exit_code, 0);

  struct Row {
    std::vector<std::string> args;
    int exit_code;
    std::string out;
  };
  const Row rows[] = {
      {{"show", "mail", "--field", "username"}, 0, "default\n"},
      {{"show", other, "mail", "--field", "username"}, 0, "other\n"},
      // One positional is the ENTRY, even where a vault file has its name.
      {{"show", other, "--field", "username"}, 0, "titled\n"},
      {{"show", "--vault", other, "mail", "--field", "username"}, 0, "other\n"},
      {{"show", "--vault", other, other, "mail"}, 1, ""},
      // attachment's NAME may be left out too: with two positionals they
      // are ENTRY and NAME.
      {{"attachment", other, "mail"}, 0, "in the default\n"},
      {{"attachment", other, "mail", "note"}, 0, "in the other\n"},
      {{"attachment", "--vault", other, "mail", "note"}, 0, "in the other\n"},
      // run's COMMAND takes any number of words after --: only a
      // positional before -- is the vault.
      {{"run", "--env", "X=mail:username", "--", "printenv", "X"},
       0,
       "default\n"},
      {{"run", other, "--env", "X=mail:username", "--", "printenv", "X"},
       0,
       "other\n"},
      {{"run", "--vault", other, "--env", "X=mail:username", "--", "printenv",
        "X"},
       0,
       "other\n"},
  };
  for (const Row& row : rows) {
    std::string line;
    for (const std::string& arg : row.args) {
      line += arg + " ";
    }
    SCOPED_TRACE(line);
    Outcome outcome = run_kess(row.args);
    EXPECT_EQ(outcome.exit_code, row.exit_code) << outcome.err;
    EXPECT_EQ(outcome.out, row.out);
  }

  // A change with one positional goes to the default vault's entry of that
  // title; the vault file of that name is left as it was.
  std::vector<uint8_t> before = read_file(other);
  Outcome removed = run_kess({"rm", other, "--yes"});
  EXPECT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_EQ(read_file(other), before);
  EXPECT_EQ(run_kess({"show", other}).exit_code, 2);
  EXPECT_EQ(run_kess({"show", other, "--trash", "--field", "username"}).out,
            "titled\n");
}

TEST_F(KessDefaultVaultTest, InitWithoutVaultMakesTheDefaultVaultPrivate) {
  Outcome made = run_kess({"init", "--password-file", password_file()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  EXPECT_EQ(made.err, "saved " + default_vault() + " (the default vault)\n");
  for (const char* folder :
       {"/.local", "/.local/share", "/.local/share/kess"}) {
    EXPECT_EQ(mode_of(home() + folder), 0700u) << folder;
  }
  EXPECT_EQ(mode_of(default_vault()), 0600u);

  std::vector<uint8_t> before = read_file(default_vault());
  Outcome again = run_kess({"init", "--password-file", password_file()});
  EXPECT_EQ(again.exit_code, 3);
  EXPECT_NE(again.err.find(default_vault() + " already exists"),
            std::string::npos)
      << again.err;
  EXPECT_EQ(read_file(default_vault()), before);

  // A folder named on the command line is the user's to make.
  EXPECT_EQ(run_kess({"init", dir_.file("missing/v.kess"), "--password-file",
                      password_file()})
                .exit_code,
            3);
  EXPECT_FALSE(file_exists(dir_.file("missing")));
}

TEST_F(KessDefaultVaultTest, ConfigSetAndGetKeepOtherLinesAndKnownKeysOnly) {
  // The settings file and its folder are made private when missing.
  Outcome first = run_kess({"config", "set", "vault", "~/first.kess"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(read_text(config()), "vault = ~/first.kess\n");
  EXPECT_EQ(mode_of(config()), 0600u);
  EXPECT_EQ(mode_of(home() + "/.config/kess"), 0700u);

  const std::string text = "# my settings\n\n  vault=~/old.kess  \n# the end\n";
  write_config(text);
  Outcome got = run_kess({"config", "get", "vault"});
  EXPECT_EQ(got.exit_code, 0) << got.err;
  EXPECT_EQ(got.out, "~/old.kess\n");
  EXPECT_EQ(run_kess({"config", "list"}).out, "vault = ~/old.kess\n");

  Outcome unknown = run_kess({"config", "set", "colour", "blue"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_NE(unknown.err.find("no setting colour (it knows: vault)"),
            std::string::npos)
      << unknown.err;
  EXPECT_EQ(run_kess({"config", "get", "colour"}).exit_code, 1);
  EXPECT_EQ(run_kess({"config", "set", "vault", "a\nb"}).exit_code, 1);
  EXPECT_EQ(read_text(config()), text);

  ASSERT_EQ(run_kess({"config", "set", "vault", "/srv/new.kess"}).exit_code, 0);
  EXPECT_EQ(read_text(config()),
            "# my settings\n\nvault = /srv/new.kess\n# the end\n");
  EXPECT_EQ(mode_of(config()), 0600u);

  // A relative path is kept from the folder it was given in.
  char folder[PATH_MAX];
  ASSERT_NE(getcwd(folder, sizeof folder), nullptr);
  ASSERT_EQ(run_kess({"config", "set", "vault", "here.kess"}).exit_code, 0);
  EXPECT_EQ(run_kess({"config", "get", "vault"}).out,
            std::string(folder) + "/here.kess\n");

  ASSERT_EQ(run_kess({"config", "unset", "vault"}).exit_code, 0);
  EXPECT_EQ(read_text(config()), "# my settings\n\n# the end\n");
  Outcome unset = run_kess({"config", "get", "vault"});
  EXPECT_EQ(unset.exit_code, 2);
  EXPECT_EQ(unset.out, "");
  EXPECT_EQ(unset.err, "kess: vault is not set in " + config() + "\n");
}

TEST_F(KessDefaultVaultTest, AMalformedConfigLineIsRefusedWithFileAndLine) {
  make_vault("", "default");
  struct Row {
    const char* text;
    const char* refusal;  // after "CONFIG:"
  };
  const Row rows[] = {
      {"# vault below\nvault ~/v.kess\n", "2: not a setting"},
      {"colour = blue\n", "1: kess has no setting colour (it knows: vault)"},
      {"vault = /a.kess\n\nvault = /b.kess\n",
       "3: vault is set already on line 1"},
      {"vault =\n", "1: vault has no value"},
      {"= /a.kess\n", "1: not a setting"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    write_config(row.text);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"ls"},
          std::vector<std::string>{"config", "get", "vault"}}) {
      Outcome refused = run_kess(args);
      EXPECT_EQ(refused.exit_code, 1);
      EXPECT_EQ(refused.err.rfind("kess: " + config() + ":" + row.refusal, 0),
                0u)
          << refused.err;
    }
  }
  // Used, not listed: a vault path the folder of the command would decide.
  write_config("vault = relative.kess\n");
  Outcome relative = run_kess({"ls"});
  EXPECT_EQ(relative.exit_code, 1);
  EXPECT_NE(relative.err.find(config() + ":1: the vault is a path from /"),
            std::string::npos)
      << relative.err;
  // A vault named otherwise never reads the settings file.
  EXPECT_EQ(run_kess({"ls", default_vault()}).exit_code, 0);
}

TEST_F(KessDefaultVaultTest, MessagesNameTheVaultThatWasUsed) {
  Outcome missing = run_kess({"ls"});
  EXPECT_EQ(missing.exit_code, 3);
  EXPECT_EQ(missing.err,
            "kess: no vault at " + default_vault() +
                " (the default vault): kess init creates it, or choose a "
                "vault with KESS_VAULT=PATH, kess config set vault PATH or "
                "--vault PATH\n");

  make_vault("", "default");
  Outcome added = run_kess({"add", "--title", "bank", "--generate"});
  EXPECT_EQ(added.exit_code, 0) << added.err;
  EXPECT_EQ(added.err, "saved " + default_vault() + " (the default vault)\n");

  const std::string other = dir_.file("other.kess");
  make_vault(other, "other");
  write_config("vault = " + other + "\n");
  Outcome configured = run_kess({"rm", "mail", "--yes"});
  EXPECT_EQ(configured.exit_code, 0) << configured.err;
  EXPECT_EQ(configured.err,
            "saved " + other + " (set in " + config() + ":1)\n");
  {
    ScopedEnv variable("KESS_VAULT", default_vault().c_str());
    Outcome emptied = run_kess({"trash", "--empty", "--yes"});
    EXPECT_EQ(emptied.exit_code, 0) << emptied.err;
    EXPECT_EQ(emptied.err,
              "0 entries deleted from the trash of " + default_vault() + "\n");
    write_text(dir_.file("wrong"), "wrong\n");
    chmod(dir_.file("wrong").c_str(), 0600);
    Outcome wrong =
        run_kess({"show", "bank", "--password-file", dir_.file("wrong")});
    EXPECT_EQ(wrong.exit_code, 4);
    EXPECT_NE(wrong.err.find(default_vault() + ": wrong master password"),
              std::string::npos)
        << wrong.err;
  }
  // A vault the command line names is known to the user: no line for it.
  Outcome named = run_kess({"add", other, "--title", "named", "--generate"});
  EXPECT_EQ(named.exit_code, 0) << named.err;
  EXPECT_EQ(named.err, "");
}

}  // namespace
}  // namespace kess_test
