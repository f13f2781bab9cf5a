// kess pick against fake pickers on the PATH: shell scripts that keep what
// they were offered and answer what the test tells them, as dmenu, rofi and
// wofi answer with the chosen line.
#include "kessarin.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kess_support.h"
#include "test_util.h"

namespace kess_test {
namespace {

constexpr char kMaster[] = "pick master";
constexpr char kSecret[] = "mail-Secret-41";

// Keeps its name, its arguments and its input, then prints PICK_ANSWER
// (printf's %b, so that a test can answer two lines) and exits PICK_EXIT.
constexpr char kFakePicker[] = R"(#!/bin/sh
printf '%s\n' "${0##*/} $*" > "$PICK_DIR/called"
: > "$PICK_DIR/offered"
while IFS= read -r line; do printf '%s\n' "$line" >> "$PICK_DIR/offered"; done
[ -n "$PICK_HANG" ] && exec /bin/sleep 30
printf '%b' "$PICK_ANSWER"
exit "${PICK_EXIT:-0}"
)";

class KessPickTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_text(dir_.file("master"), std::string(kMaster) + "\n");
    Vault vault = make_vault(kMaster);
    struct Planted {
      const char* id;
      const char* title;
      const char* username;
    };
    const Planted planted[] = {
        {"aaaaaaaa-0000-4000-8000-000000000001", "mail", "alice"},
        {"bbbbbbbb-0000-4000-8000-000000000002", "shared", "first"},
        {"cccccccc-0000-4000-8000-000000000003", "shared", "second"},
        {"dddddddd-0000-4000-8000-000000000004", "red\x1b[31m", "eve"},
        {"eeeeeeee-0000-4000-8000-000000000005", "old", "gone"},
    };
    for (const Planted& one : planted) {
      kess_entry entry = make_entry(one.id, one.title, one.username, "");
      fill_field(entry.password, kSecret);
      ASSERT_EQ(kess_vault_add_entry(vault.get(), &entry), KESS_OK);
    }
    ASSERT_EQ(kess_vault_save(vault.get(), vault_path().c_str()), KESS_OK);
    ASSERT_EQ(kess({"rm", vault_path(), "old", "--yes"}).exit_code, 0);
  }
  std::string vault_path() const { return dir_.file("v.kess"); }
  Outcome kess(std::vector<std::string> args) {
    args.insert(args.begin() + 2, {"--password-file", dir_.file("master")});
    return run_kess(args);
  }
  // A folder of fake pickers by these names, the only folder of the PATH.
  void pickers(const std::vector<std::string>& names) {
    const std::string bin = dir_.file("bin-" + std::to_string(++bins_));
    ASSERT_EQ(mkdir(bin.c_str(), 0700), 0);
    for (const std::string& name : names) {
      write_text(bin + "/" + name, kFakePicker);
      ASSERT_EQ(chmod((bin + "/" + name).c_str(), 0700), 0);
    }
    path_.emplace("PATH", bin.c_str());
  }
  Outcome pick(const std::string& answer, std::vector<std::string> more = {}) {
    ScopedEnv say("PICK_ANSWER", answer.c_str());
    std::vector<std::string> args = {"pick", vault_path()};
    args.insert(args.end(), more.begin(), more.end());
    return kess(args);
  }
  std::string called() { return read_text(dir_.file("called")); }

  TempDir dir_;
  int bins_ = 0;
  ScopedEnv pick_dir_{"PICK_DIR", dir_.path().c_str()};
  ScopedEnv display_{"DISPLAY", ":99"};
  ScopedEnv wayland_{"WAYLAND_DISPLAY", nullptr};
  std::optional<ScopedEnv> path_;
};

TEST_F(KessPickTest, OffersTheLiveEntriesOneLineEachAndPrintsTheChoice) {
  pickers({"dmenu"});
  Outcome title = pick("mail\n");
  ASSERT_EQ(title.exit_code, 0) << title.err;
  EXPECT_EQ(title.out, "mail\n");
  // Not the trashed entry; a shared title told apart by its short id; an
  // escape shown, not sent to the menu raw.
  EXPECT_EQ(read_text(dir_.file("offered")),
            "mail\nshared  (bbbbbbbb)\nshared  (cccccccc)\nred\\x1b[31m\n");

  struct Case {
    std::string answer;
    std::vector<std::string> options;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"shared  (cccccccc)\n", {"--field", "username"}, "second\n"},
      {"mail", {"--field", "password"}, std::string(kSecret) + "\n"},
      {"red\\x1b[31m\n",
       {"--field", "id"},
       "dddddddd-0000-4000-8000-000000000004\n"},
  };
  for (const Case& c : cases) {
    Outcome out = pick(c.answer, c.options);
    EXPECT_EQ(out.exit_code, 0) << c.answer << out.err;
    EXPECT_EQ(out.out, c.out) << c.answer;
  }
}

TEST_F(KessPickTest, TakesTheMenuOfTheSession) {
  struct Case {
    std::vector<std::string> installed;
    bool wayland;
    std::string called;
  };
  const Case cases[] = {
      {{"dmenu", "rofi", "wofi"}, false, "dmenu -p kess"},
      {{"rofi", "wofi"}, false, "rofi -dmenu -p kess"},
      {{"dmenu", "rofi", "wofi"}, true, "wofi --dmenu --prompt kess"},
      {{"dmenu"}, true, "dmenu -p kess"},
      // fzf only with a terminal, which run_kess never gives.
      {{"fzf", "dmenu"}, false, "dmenu -p kess"},
  };
  for (const Case& c : cases) {
    pickers(c.installed);
    ScopedEnv wayland("WAYLAND_DISPLAY", c.wayland ? "wayland-0" : nullptr);
    Outcome out = pick("mail\n", {"--menu"});
    EXPECT_EQ(out.exit_code, 0) << c.called << out.err;
    EXPECT_EQ(called(), c.called + "\n");
  }
}

TEST_F(KessPickTest, AnAnswerCountsOnlyWhenItIsOneOfTheLinesWhole) {
  pickers({"dmenu"});
  struct Case {
    std::string answer;
    const char* exit;  // PICK_EXIT
    int exit_code;
  };
  const Case cases[] = {
      {"shared\n", "0", 2},         // a title two entries have
      {"mai\n", "0", 2},            // a prefix
      {"mail\\nshared\n", "0", 2},  // two lines
      {"old\n", "0", 2},            // in the trash: never offered
      {"MAIL\n", "0", 2},           // the lookup's other rules do not apply
      {std::string(300, 'x'), "0", 2},
      {"", "0", 13},        // nothing chosen
      {"mail\n", "1", 13},  // closed with Escape
  };
  for (const Case& c : cases) {
    ScopedEnv exit("PICK_EXIT", c.exit);
    Outcome out = pick(c.answer, {"--field", "password"});
    EXPECT_EQ(out.exit_code, c.exit_code) << c.answer << out.err;
    EXPECT_EQ(out.out, "") << c.answer;
    EXPECT_EQ(out.err.find(kSecret), std::string::npos);
  }
}

TEST_F(KessPickTest, APickerThatNeverAnswersIsClosedAtTheTimeout) {
  pickers({"dmenu"});
  ScopedEnv hang("PICK_HANG", "1");
  auto start = std::chrono::steady_clock::now();
  Outcome out = pick("mail\n", {"--timeout", "1"});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(out.exit_code, 13) << out.err;
  EXPECT_NE(out.err.find("--timeout"), std::string::npos) << out.err;
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST_F(KessPickTest, NoPickerFailsBeforeThePassword) {
  pickers({});
  Outcome none = pick("mail\n");
  EXPECT_EQ(none.exit_code, 1) << none.err;
  EXPECT_NE(none.err.find("dmenu, rofi or wofi"), std::string::npos);
  ScopedEnv no_display("DISPLAY", nullptr);
  pickers({"dmenu"});
  // No password file: a prompt would fail on the missing terminal instead.
  Outcome headless = run_kess({"pick", vault_path(), "--menu"});
  EXPECT_EQ(headless.exit_code, 1) << headless.err;
  EXPECT_NE(headless.err.find("no display"), std::string::npos) << headless.err;
}

// kessmenu picks with kess pick --menu and copies with kess clip, on the
// vault it is given or else the default vault; an entry's id never stands
// in for the vault of clip.
TEST_F(KessPickTest, KessmenuCopiesTheChosenFieldOfTheVaultOrTheDefault) {
  pickers({"dmenu"});
  const std::string bin = dir_.file("bin-" + std::to_string(bins_));
  ASSERT_EQ(symlink(kess_binary(), (bin + "/kess").c_str()), 0);
  // Keeps what it is given to copy; holds nothing when asked for it.
  write_text(
      bin + "/xclip",
      "#!/bin/sh\ncase \"$*\" in *-in*) /bin/cat > \"$PICK_DIR/copied\";; "
      "esac\n");
  ASSERT_EQ(chmod((bin + "/xclip").c_str(), 0700), 0);
  ScopedEnv answer("PICK_ANSWER", "mail\n");
  ScopedEnv home("HOME", dir_.path().c_str());
  ScopedEnv data_home("XDG_DATA_HOME", nullptr);
  ScopedEnv config_home("XDG_CONFIG_HOME", dir_.path().c_str());
  ScopedEnv no_agent("KESS_NO_AGENT", "1");
  struct Case {
    const char* name;
    std::vector<std::string> args;  // before --password-file
    std::string vault;              // KESS_VAULT; empty: unset
    std::string copied;
  };
  const Case cases[] = {
      {"the vault named", {vault_path()}, "", std::string(kSecret)},
      {"the vault named, a field",
       {vault_path(), "--field", "username"},
       "",
       "alice"},
      {"the default vault", {"--field", "username"}, vault_path(), "alice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv variable("KESS_VAULT",
                       c.vault.empty() ? nullptr : c.vault.c_str());
    std::string line = std::string("/bin/sh ") + KESSMENU;
    for (const std::string& arg : c.args) {
      line += " '" + arg + "'";
    }
    line += " --password-file '" + dir_.file("master") + "' </dev/null >'" +
            dir_.file("menu.err") + "' 2>&1";
    unlink(dir_.file("copied").c_str());
    EXPECT_EQ(system(line.c_str()), 0) << read_text(dir_.file("menu.err"));
    EXPECT_EQ(read_text(dir_.file("copied")), c.copied);
  }
}

}  // namespace
}  // namespace kess_test
