// What kess tells about itself: --version, the man page written from its
// help, and the bash and zsh completion scripts, run in the real shells
// against the kess under test.
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <iterator>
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

// The candidates of fish's completer, each without the description fish
// shows after a tab, sorted (fish sorts); with |unescape|, "\\ " read as
// a space.
std::vector<std::string> sorted_lines(const std::string& text, bool unescape) {
  std::vector<std::string> lines;
  for (std::string line : lines_of(text)) {
    line = line.substr(0, line.find('\t'));
    if (unescape) {
      for (size_t at = line.find("\\ "); at != std::string::npos;
           at = line.find("\\ ", at)) {
        line.erase(at, 1);
      }
    }
    if (!line.empty()) {
      lines.push_back(line);
    }
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// "'text'" for a shell; |text| holds no single quote.
std::string single_quoted(const std::string& text) { return "'" + text + "'"; }

class KessCompletionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    // No agent but the one a test starts is ever reached.
    ASSERT_EQ(mkdir(dir_->file("run").c_str(), 0700), 0);
    setenv("KESS_AGENT_SOCK", dir_->file("run/agent.sock").c_str(), 1);
    write_text(master(), "master\n");
    ASSERT_EQ(
        run_kess({"init", vault(), "--password-file", master()}).exit_code, 0);
    for (const char* title :
         {"mail", "Bank Main", "mailbox", "mailold", "Quote's \"x\""}) {
      ASSERT_EQ(run_kess({"add", vault(), "--title", title, "--generate",
                          "--password-file", master()})
                    .exit_code,
                0);
    }
    // In the trash: offered to restore and --trash only. Its change leaves
    // the vault's lock file beside it.
    ASSERT_EQ(run_kess({"rm", vault(), "mailold", "--yes", "--password-file",
                        master()})
                  .exit_code,
              0);
    ASSERT_TRUE(file_exists(vault() + ".lock"));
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
        {"restore offers the trash's titles",
         {"restore", vault(), "ma"},
         true,
         "mailold\n"},
        {"--trash offers the trash's titles",
         {"show", "--trash", vault(), "m"},
         true,
         "mailold\n"},
        {"a vault, never its lock file",
         {"show", dir_->file("tit")},
         true,
         vault() + "\n",
         true},
        {"no titles without a password file: nothing asked",
         {"show", vault(), "ma"},
         false,
         ""},
        {"titles of the default vault",
         {"show", "ma"},
         true,
         "mail\nmailbox\n"},
        {"titles of the vault --vault names",
         {"clip", "--vault", vault(), "Ba"},
         true,
         "Bank\\ Main\n"},
        {"a vault may go first: files without a password file",
         {"show", "zz-none"},
         false,
         "",
         true},
        {"files where no ENTRY goes",
         {"ls", vault(), "zz-none"},
         true,
         "",
         true},
    };
  }

  // The candidates bash's completion offers for |words| (after kess; the
  // last is completed), one per line.
  static std::string bash_candidates(const std::vector<std::string>& words,
                                     bool password_setting) {
    std::string line = single_quoted(kess_binary());
    for (const std::string& word : words) {
      line.append(" ").append(single_quoted(word));
    }
    std::string script =
        std::string(password_setting ? "export KESS_PASSWORD_FILE=" +
                                           single_quoted(master()) + "\n"
                                     : "unset KESS_PASSWORD_FILE\n") +
        "export HOME=" + single_quoted(dir_->path()) +
        "\nexport KESS_VAULT=" + single_quoted(vault()) + "\nsource " +
        single_quoted(KESS_BASH_COMPLETION) + "\nCOMP_WORDS=(" + line +
        ")\nCOMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n_kess\n"
        "printf '%s\\n' \"${COMPREPLY[@]}\" | sed '/^$/d'\n";
    return run_script(*dir_, "bash", script);
  }

  // What zsh's completion offers for |words|: the completion system's
  // builtins stand in for themselves, each printing the candidates that it
  // would offer and that match.
  static std::string zsh_candidates(const std::vector<std::string>& words,
                                    bool password_setting) {
    std::string line = single_quoted(kess_binary());
    for (const std::string& word : words) {
      line.append(" ").append(single_quoted(word));
    }
    std::string script =
        std::string(password_setting ? "export KESS_PASSWORD_FILE=" +
                                           single_quoted(master()) + "\n"
                                     : "unset KESS_PASSWORD_FILE\n") +
        "export HOME=" + single_quoted(dir_->path()) +
        "\nexport KESS_VAULT=" + single_quoted(vault()) +
        "\ncompadd() { [[ $1 == -- ]] && shift; local c; for c in \"$@\"; do\n"
        "  [[ $c == \"$PREFIX\"* ]] && print -r -- ${(q)c}; done }\n"
        "_describe() { local c; for c in ${(P)${@[-1]}}; do\n"
        "  [[ ${c%%:*} == \"$PREFIX\"* ]] && print -r -- ${c%%:*}; done }\n"
        "_files() { print -r -- '<files>' }\n"
        "source " +
        single_quoted(KESS_ZSH_COMPLETION) + " >/dev/null\nwords=(" + line +
        ")\nCURRENT=${#words}\nPREFIX=${words[-1]}\n_kess\n";
    return run_script(*dir_, "zsh -f", script);
  }

  // What fish's own completer offers on a command line of |words|.
  static std::string fish_candidates(const std::vector<std::string>& words,
                                     bool password_setting) {
    std::string line = kess_binary();
    for (const std::string& word : words) {
      line.append(" ").append(word);
    }
    std::string script =
        std::string(password_setting ? "set -gx KESS_PASSWORD_FILE " +
                                           single_quoted(master()) + "\n"
                                     : "set -e KESS_PASSWORD_FILE\n") +
        "set -gx HOME " + single_quoted(dir_->path()) +
        "\nset -gx KESS_VAULT " + single_quoted(vault()) + "\nsource " +
        single_quoted(KESS_FISH_COMPLETION) + "\ncomplete -C " +
        single_quoted(line) + "\n";
    return run_script(*dir_, "fish --no-config", script);
  }

  static TempDir* dir_;
};

TempDir* KessCompletionTest::dir_ = nullptr;

TEST_F(KessCompletionTest, VersionIsTheProjectVersion) {
  Outcome run = run_kess({"--version"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, std::string("kess ") + KESS_VERSION + "\n");
}

// The command names that kess --help lists.
std::vector<std::string> listed_commands() {
  Outcome help = run_kess({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  std::vector<std::string> names;
  bool in_list = false;
  for (const std::string& line : lines_of(help.out)) {
    if (line == "Commands:") {
      in_list = true;
    } else if (line.empty()) {
      in_list = false;
    } else if (in_list && line.rfind("  ", 0) == 0 && line[2] != ' ') {
      names.push_back(line.substr(2, line.find(' ', 2) - 2));
    }
  }
  return names;
}

TEST_F(KessCompletionTest, TheManPageHasEveryCommandAndItsSections) {
  std::string page = read_text(KESS_MAN_PAGE);
  EXPECT_EQ(page.rfind(".\\\" ", 0), 0u);
  EXPECT_NE(
      page.find(std::string(".TH KESS 1 \"\" \"kess ") + KESS_VERSION + "\""),
      std::string::npos);
  std::vector<std::string> names = listed_commands();
  EXPECT_GE(names.size(), 10u);
  for (const std::string& name : names) {
    EXPECT_NE(page.find(".SS \"kess " + name), std::string::npos) << name;
  }
  EXPECT_EQ(page.find("complete-titles"), std::string::npos);
  // In the order a reader looks for them.
  size_t at = 0;
  for (const char* section :
       {"NAME", "SYNOPSIS", "DESCRIPTION", "COMMANDS", "OPTIONS", "ENVIRONMENT",
        "FILES", "EXIT STATUS", "EXAMPLES"}) {
    size_t found = page.find(std::string("\n.SH \"") + section + "\"", at);
    if (found == std::string::npos) {
      found = page.find(std::string("\n.SH ") + section + "\n", at);
    }
    EXPECT_NE(found, std::string::npos)
        << section << " missing or out of order";
    at = found == std::string::npos ? at : found;
  }
}

// As man shows it on an 80-column terminal, without a warning from groff.
TEST_F(KessCompletionTest, TheManPageFitsIn80Columns) {
  ASSERT_TRUE(have("man")) << "no man (Debian packages man-db, groff-base)";
  std::string shown =
      run_script(*dir_, "bash",
                 std::string("MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -l ") +
                     single_quoted(KESS_MAN_PAGE) + "\n");
  std::vector<std::string> lines = lines_of(shown);
  EXPECT_GT(lines.size(), 100u) << shown;
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("warning"), std::string::npos) << line;
    // Columns: the page's only characters beyond ASCII are U+2010 and
    // U+2212, each three bytes and one column.
    size_t columns = 0;
    for (unsigned char c : line) {
      columns += (c & 0xc0) != 0x80;
    }
    EXPECT_LE(columns, 80u) << line;
  }
}

// Every command's help names each option's value, never the parser's
// checks or its lists of excluded and needed options, and lists the
// command's own options before the shared ones (the vault, the agent, the
// progress line, the master password), --wait and --help.
TEST_F(KessCompletionTest, HelpHasNoParserNoiseAndTheCommandsOptionsFirst) {
  std::vector<std::string> names = listed_commands();
  names.push_back("");  // kess --help itself
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    Outcome help =
        run_kess(name.empty() ? std::vector<std::string>{"--help"}
                              : std::vector<std::string>{name, "--help"});
    ASSERT_EQ(help.exit_code, 0) << help.err;
    for (const char* noise :
         {"Excludes:", "Needs:", " in [", ":FLOAT", ":UINT", ":NONNEGATIVE",
          "REQUIRED", "Positionals:", "Subcommands:", "SUBCOMMAND"}) {
      EXPECT_EQ(help.out.find(noise), std::string::npos) << noise;
    }
    for (const std::string& line : lines_of(help.out)) {
      EXPECT_LE(line.size(), 80u) << line;
    }
  }
  Outcome add = run_kess({"add", "--help"});
  size_t title = add.out.find("\n  --title TEXT");
  size_t master = add.out.find("\n  --password-file FILE");
  size_t wait = add.out.find("\n  --wait SECONDS");
  size_t help = add.out.find("\n  -h,--help");
  ASSERT_NE(title, std::string::npos) << add.out;
  EXPECT_LT(title, master);
  EXPECT_LT(master, wait);
  EXPECT_LT(wait, help);
  // The options every vault command shares follow the command's own.
  for (const char* shared :
       {"\n  --vault PATH", "\n  --no-agent", "\n  --quiet"}) {
    size_t at = add.out.find(shared);
    ASSERT_NE(at, std::string::npos) << shared;
    EXPECT_LT(title, at) << shared;
    EXPECT_LT(at, wait) << shared;
  }
  EXPECT_NE(run_kess({"clip", "--help"})
                .out.find("\n  --field {password,username,url,notes,totp}\n"),
            std::string::npos);
}

TEST_F(KessCompletionTest, BashCompletesCommandsOptionsAndTitles) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(bash_candidates(row.words, row.password_setting), row.expected);
  }
}

// The agent that holds the vault gives the titles without a password file,
// the same as the vault read with one, in slot order and quoted for the
// shell: the trash's to restore and --trash, the live ones otherwise.
TEST_F(KessCompletionTest, TitlesComeFromTheAgentWithoutAPasswordFile) {
  struct Case {
    std::vector<std::string> words;
    std::string expected;
    bool typed_quoted = false;  // a prefix as bash's quoting types it
  };
  const Case cases[] = {
      {{"show", vault(), ""},
       "mail\nBank\\ Main\nmailbox\nQuote\\\'s\\ \\\"x\\\"\n"},
      {{"show", vault(), "ma"}, "mail\nmailbox\n"},
      {{"clip", vault(), "Q"}, "Quote\\\'s\\ \\\"x\\\"\n"},
      {{"clip", vault(), "Bank\\ M"}, "Bank\\ Main\n", true},
      {{"restore", vault(), ""}, "mailold\n"},
      {{"show", "--trash", vault(), "m"}, "mailold\n"},
  };
  // Read with the password file, before any agent runs; zsh and fish
  // quote in their own ways, and offer the same through the agent.
  bool zsh = have("zsh");
  bool fish = have("fish");
  std::vector<std::string> zsh_offers;
  std::vector<std::string> fish_offers;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words.back());
    EXPECT_EQ(bash_candidates(c.words, true), c.expected);
    zsh_offers.push_back(zsh ? zsh_candidates(c.words, true) : "");
    fish_offers.push_back(fish ? fish_candidates(c.words, true) : "");
    EXPECT_TRUE(!zsh || c.typed_quoted || !zsh_offers.back().empty());
    EXPECT_TRUE(!fish || c.typed_quoted || !fish_offers.back().empty());
  }
  ScopedEnv agent_allowed("KESS_NO_AGENT", nullptr);
  Outcome unlocked = run_kess(
      {"unlock", vault(), "--password-file", master(), "--timeout", "2m"});
  ASSERT_EQ(unlocked.exit_code, 0) << unlocked.err;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.words.back());
    EXPECT_EQ(bash_candidates(c.words, false), c.expected);
    if (zsh) {
      EXPECT_EQ(zsh_candidates(c.words, false), zsh_offers[i]);
    }
    if (fish) {
      EXPECT_EQ(fish_candidates(c.words, false), fish_offers[i]);
    }
  }
  EXPECT_EQ(run_kess({"lock"}).exit_code, 0);
  // With the agent gone and no password file, nothing, at once.
  EXPECT_EQ(bash_candidates(cases[0].words, false), "");
}

TEST_F(KessCompletionTest, ZshCompletesCommandsOptionsAndTitles) {
  if (!have("zsh")) {
    GTEST_SKIP() << "no zsh (Debian package zsh)";
  }
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    std::string expected = row.files ? "<files>\n" : row.expected;
    if (std::string(row.name) == "top-level options") {
      expected = "";  // zsh offers commands there; options come after one
    }
    EXPECT_EQ(zsh_candidates(row.words, row.password_setting), expected);
  }
}

// fish's own completer on a command line: the candidates of its last word,
// each without the description fish shows after a tab, sorted (fish sorts).
TEST_F(KessCompletionTest, FishCompletesCommandsOptionsAndTitles) {
  if (!have("fish")) {
    GTEST_SKIP() << "no fish (Debian package fish)";
  }
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(
        sorted_lines(fish_candidates(row.words, row.password_setting), false),
        sorted_lines(row.expected, true));
  }
}

}  // namespace
}  // namespace kess_test
