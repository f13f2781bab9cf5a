// What kess tells about itself: --version, the man page written from its
// help, and the bash and zsh completion scripts, run in the real shells
// against the kess under test.
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kess_support.h"
#include "test_util.h"

namespace kess_test {
namespace {

// Standard output of |shell| running the script |script|, written to a
// file in |dir|.
std::string run_script(const TempDir& dir, const std::string& shell,
                       const std::string& script) {
  std::string path = dir.file("script");
  write_text(path, script);
  FILE* out = popen((shell + " " + path + " 2>&1").c_str(), "r");
  if (out == nullptr) {
    return "<popen failed>";
  }
  std::string text;
  char buffer[512];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, out)) > 0) {
    text.append(buffer, n);
  }
  pclose(out);
  return text;
}

bool have(const std::string& program) {
  return system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// "'text'" for a shell; |text| holds no single quote.
std::string quoted(const std::string& text) { return "'" + text + "'"; }

class KessCompletionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    write_text(master(), "master\n");
    ASSERT_EQ(
        run_kess({"init", vault(), "--password-file", master()}).exit_code, 0);
    for (const char* title : {"mail", "Bank Main", "mailbox"}) {
      ASSERT_EQ(run_kess({"add", vault(), "--title", title, "--generate",
                          "--password-file", master()})
                    .exit_code,
                0);
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string vault() { return dir_->file("titles.kess"); }
  static std::string master() { return dir_->file("master"); }

  struct Row {
    const char* name;
    std::vector<std::string> words;  // after kess; the last is completed
    bool password_setting;           // KESS_PASSWORD_FILE names master()
    std::string expected;            // the candidates, one per line
    bool files = false;  // file names go there (none match in the test)
  };

  static std::vector<Row> rows() {
    return {
        {"commands", {"cl"}, false, "clip\n"},
        {"top-level options", {"--v"}, false, "--version\n"},
        {"a command's options", {"show", "--re"}, false, "--reveal\n"},
        {"choices of an option",
         {"clip", vault(), "--field", "u"},
         false,
         "username\nurl\n"},
        {"titles with the password file on the line",
         {"clip", vault(), "--password-file", master(), "ma"},
         false,
         "mail\nmailbox\n"},
        {"titles with the setting, quoted for the shell",
         {"rm", vault(), "Ba"},
         true,
         "Bank\\ Main\n"},
        {"options before the vault are skipped",
         {"show", "--reveal", vault(), "mailb"},
         true,
         "mailbox\n"},
        {"a vault and a password file under ~/",
         {"show", "~/titles.kess", "--password-file", "~/master", "Bank"},
         false,
         "Bank\\ Main\n"},
        {"no titles without a password file: nothing asked",
         {"show", vault(), "ma"},
         false,
         ""},
        {"files where no ENTRY goes",
         {"ls", vault(), "zz-none"},
         true,
         "",
         true},
    };
  }

  static TempDir* dir_;
};

TempDir* KessCompletionTest::dir_ = nullptr;

TEST_F(KessCompletionTest, VersionIsTheProjectVersion) {
  Outcome run = run_kess({"--version"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, std::string("kess ") + KESS_VERSION + "\n");
}

TEST_F(KessCompletionTest, TheManPageHasEveryCommandWithItsOptions) {
  std::string page = read_text(KESS_MAN_PAGE);
  EXPECT_EQ(page.rfind(".TH KESS 1 ", 0), 0u);
  EXPECT_NE(page.find(std::string("\"kess ") + KESS_VERSION + "\""),
            std::string::npos);
  Outcome help = run_kess({"--help"});
  ASSERT_EQ(help.exit_code, 0);
  size_t listed = 0;
  bool in_list = false;
  for (const std::string& line : lines_of(help.out)) {
    if (line == "Subcommands:") {
      in_list = true;
    } else if (line.empty()) {
      in_list = false;
    } else if (in_list) {
      std::string name = line.substr(2, line.find(' ', 2) - 2);
      EXPECT_NE(page.find(".SS \"kess " + name + "\""), std::string::npos)
          << name;
      ++listed;
    }
  }
  EXPECT_GE(listed, 10u);
  // Options as they stand, hyphens escaped for roff.
  EXPECT_NE(page.find("\\-\\-timeout SECONDS"), std::string::npos);
  EXPECT_NE(page.find("\\-\\-ignore\\-case"), std::string::npos);
  EXPECT_EQ(page.find("complete-titles"), std::string::npos);
}

TEST_F(KessCompletionTest, BashCompletesCommandsOptionsAndTitles) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    std::string words = quoted(kess_binary());
    for (const std::string& word : row.words) {
      words.append(" ").append(quoted(word));
    }
    std::string script =
        std::string(row.password_setting
                        ? "export KESS_PASSWORD_FILE=" + quoted(master()) + "\n"
                        : "unset KESS_PASSWORD_FILE\n") +
        "export HOME=" + quoted(dir_->path()) + "\nsource " +
        quoted(KESS_BASH_COMPLETION) + "\nCOMP_WORDS=(" + words +
        ")\nCOMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n_kess\n"
        "printf '%s\\n' \"${COMPREPLY[@]}\" | sed '/^$/d'\n";
    EXPECT_EQ(run_script(*dir_, "bash", script), row.expected);
  }
}

TEST_F(KessCompletionTest, ZshCompletesCommandsOptionsAndTitles) {
  if (!have("zsh")) {
    GTEST_SKIP() << "no zsh (Debian package zsh)";
  }
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    std::string words = quoted(kess_binary());
    for (const std::string& word : row.words) {
      words.append(" ").append(quoted(word));
    }
    // The completion system's builtins stand in for themselves: each
    // prints the candidates that it would offer and that match.
    std::string script =
        std::string(row.password_setting
                        ? "export KESS_PASSWORD_FILE=" + quoted(master()) + "\n"
                        : "unset KESS_PASSWORD_FILE\n") +
        "export HOME=" + quoted(dir_->path()) +
        "\ncompadd() { [[ $1 == -- ]] && shift; local c; for c in \"$@\"; do\n"
        "  [[ $c == \"$PREFIX\"* ]] && print -r -- ${(q)c}; done }\n"
        "_describe() { local c; for c in ${(P)${@[-1]}}; do\n"
        "  [[ ${c%%:*} == \"$PREFIX\"* ]] && print -r -- ${c%%:*}; done }\n"
        "_files() { print -r -- '<files>' }\n"
        "source " +
        quoted(KESS_ZSH_COMPLETION) + " >/dev/null\nwords=(" + words +
        ")\nCURRENT=${#words}\nPREFIX=${words[-1]}\n_kess\n";
    std::string expected = row.files ? "<files>\n" : row.expected;
    if (std::string(row.name) == "top-level options") {
      expected = "";  // zsh offers commands there; options come after one
    }
    EXPECT_EQ(run_script(*dir_, "zsh -f", script), expected);
  }
}

}  // namespace
}  // namespace kess_test
