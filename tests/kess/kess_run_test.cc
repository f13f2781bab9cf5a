// kess run and kess inject: entry fields handed to a program through its
// environment only, and filled into a template only when every placeholder
// names a field.
#include "kessarin.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kess_support.h"
#include "test_util.h"

namespace kess_test {
namespace {

constexpr char kMaster[] = "run master";
constexpr char kSecret[] = "Zq8!mail-secret";
constexpr char kAdminSecret[] = "admin-9f2e";
constexpr char kToken[] = "tok-7c1d";

// Each test starts from a newly saved vault with two entries and drives the kess program against
// it. The titles are chosen for parsing: "web:admin" holds a colon itself, so only a split at the
// last colon makes "web:admin:password" the password of that entry.
class KessRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_text(dir_.file("master"), std::string(kMaster) + "\n");
    Vault vault = make_vault(kMaster);
    kess_entry mail = make_entry("aaaaaaaa-0000-4000-8000-000000000001", "mail",
                                 "alice", "https://mail.example");
    fill_field(mail.password, kSecret);
    kess_entry admin = make_entry("bbbbbbbb-0000-4000-8000-000000000002",
                                  "web:admin", "root", "");
    fill_field(admin.password, kAdminSecret);
    ASSERT_EQ(kess_vault_add_entry(vault.get(), &mail), KESS_OK);
    ASSERT_EQ(kess_vault_add_entry(vault.get(), &admin), KESS_OK);
    ASSERT_EQ(kess_vault_save(vault.get(), vault_path().c_str()), KESS_OK);
    // A custom field, set the way a user sets one.
    Outcome set = kess({"edit", vault_path(), "mail", "--set",
                        std::string("token=") + kToken});
    ASSERT_EQ(set.exit_code, 0) << set.err;
  }
  std::string vault_path() const { return dir_.file("v.kess"); }
  Outcome kess(std::vector<std::string> args, const std::string& input = "") {
    // Position 2 is just after the subcommand and the vault path, so args must hold at least those
    // two. Added at the end instead, the option would land behind the "--" of a run command and go
    // to the program as its argument.
    args.insert(args.begin() + 2, {"--password-file", dir_.file("master")});
    return run_kess(args, input);
  }
  Outcome run(const std::vector<std::string>& env, const std::string& script) {
    std::vector<std::string> args = {"run", vault_path()};
    for (const std::string& one : env) {
      args.insert(args.end(), {"--env", one});
    }
    // With sh -c, the first word after the script becomes $0, so the closing "sh" only names the
    // shell and is no parameter of the script.
    args.insert(args.end(), {"--", "sh", "-c", script, "sh"});
    return kess(args);
  }

  TempDir dir_;
};

TEST_F(KessRunTest, FieldsReachTheEnvironmentAndNoCommandLine) {
  const std::string cmdline = dir_.file("cmdline");
  const std::string environ_file = dir_.file("environ");
  // The shell reads its own /proc entry, where arguments and variables end in NUL bytes; tr turns
  // these into newlines so that they can be searched as lines.
  Outcome out =
      run({"PASS=mail", "USER_NAME=mail:username", "ADMIN=web:admin:password",
           "TOKEN=mail:token"},
          "tr '\\0' '\\n' < /proc/$$/cmdline > " + cmdline +
              "; tr '\\0' '\\n' < /proc/$$/environ > " + environ_file +
              "; printf '%s|%s|%s|%s' \"$PASS\" \"$USER_NAME\" "
              "\"$ADMIN\" \"$TOKEN\"");
  ASSERT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.out,
            std::string(kSecret) + "|alice|" + kAdminSecret + "|" + kToken);
  // The program runs in kess's place, so its /proc entry is the one kess
  // had: no secret was on either command line.
  const std::string args = read_text(cmdline);
  // Shows first that the command line was really captured. On an empty file the searches for
  // secrets below would pass without proving anything.
  ASSERT_NE(args.find("sh\n-c\n"), std::string::npos) << args;
  for (const char* secret : {kSecret, kAdminSecret, kToken}) {
    EXPECT_EQ(args.find(secret), std::string::npos) << secret;
  }
  std::vector<std::string> variables = lines_of(read_text(environ_file));
  EXPECT_NE(std::find(variables.begin(), variables.end(),
                      std::string("PASS=") + kSecret),
            variables.end());
}

TEST_F(KessRunTest, ExitsAsTheProgramDoes) {
  const std::string not_executable = dir_.file("script");
  write_text(not_executable, "#!/bin/sh\n");
  // The file exists but has no execute bit, which sets its result, 126, apart from the 127 of a
  // program that is not found.
  chmod(not_executable.c_str(), 0644);
  struct Case {
    std::vector<std::string> command;
    int exit_code;
  };
  // A death by signal is reported the way a shell does it: SIGTERM is 15, so 128 + 15 gives 143.
  const Case cases[] = {
      {{"sh", "-c", "exit 0"}, 0},
      {{"sh", "-c", "exit 7"}, 7},
      {{"sh", "-c", "exit 200"}, 200},
      {{"sh", "-c", "kill -TERM $$"}, 128 + SIGTERM},
      {{"no-such-program-for-kess-run"}, 127},
      {{not_executable}, 126},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"run", vault_path(), "--env", "P=mail",
                                     "--"};
    args.insert(args.end(), c.command.begin(), c.command.end());
    Outcome out = kess(args);
    EXPECT_EQ(out.exit_code, c.exit_code) << c.command.back() << out.err;
  }
}

TEST_F(KessRunTest, RefusesBeforeTheProgramRuns) {
  // This file is the witness: the script would create it, so its absence after each case shows
  // that the script never started.
  const std::string ran = dir_.file("ran");
  struct Case {
    std::vector<std::string> env;
    int exit_code;
  };
  // Exit code 1 stands for an --env argument that is wrong in itself, 2 for a well-formed one
  // whose entry or field the vault lacks.
  const Case cases[] = {
      {{"1A=mail"}, 1},                 // not a variable name
      {{"A"}, 1},                       // no =
      {{"A=mail:"}, 1},                 // no field after the ':'
      {{"A=mail", "A=web:admin"}, 1},   // one name twice
      {{"A=nothing-by-this-name"}, 2},  // no such entry
      {{"A=mail:shoe-size"}, 2},        // no such field
      {{"A=web:admin"}, 2},             // "web" has no field "admin"
  };
  for (const Case& c : cases) {
    Outcome out = run(c.env, "touch " + ran);
    EXPECT_EQ(out.exit_code, c.exit_code) << c.env.back() << out.err;
    EXPECT_FALSE(file_exists(ran)) << c.env.back();
    EXPECT_EQ(out.err.find(kSecret), std::string::npos);
  }
}

TEST_F(KessRunTest, InjectFillsEveryPlaceholder) {
  // The template mixes the accepted forms: no field means the password, blanks and tabs around the
  // name are dropped, and the start of an entry's id serves as its name. Closing braces outside a
  // placeholder are plain text, and the missing newline at the end must stay missing.
  const std::string input =
      "user={{ mail:username }}\n"
      "pass={{mail}}\tadmin={{\tweb:admin:password }}\n"
      "token={{ mail:token }}; literal } and }} stay\n"
      "last={{ aaaaaaaa:url }}";
  Outcome out = kess({"inject", vault_path()}, input);
  ASSERT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.out, std::string("user=alice\npass=") + kSecret +
                         "\tadmin=" + kAdminSecret + "\ntoken=" + kToken +
                         "; literal } and }} stay\nlast=https://mail.example");
  Outcome plain = kess({"inject", vault_path()}, "no placeholders\n");
  EXPECT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_EQ(plain.out, "no placeholders\n");
}

TEST_F(KessRunTest, InjectWritesNothingUnlessEveryPlaceholderResolves) {
  struct Case {
    const char* input;
    int exit_code;
    const char* message;  // part of standard error
  };
  const Case cases[] = {
      {"a={{ mail:password }}\nb={{ mail:password\n}}", 1,
       "line 2: {{ without }}"},
      {"a={{ }}", 1, "line 1: the placeholder {{ }} names no ENTRY:FIELD"},
      {"a={{ :password }}", 1, "names no ENTRY:FIELD"},
      {"a={{ mail: }}", 1, "names no ENTRY:FIELD"},
      {"a={{ {{ mail }}", 1, "{{ inside a placeholder"},
      {"a={{ mail }}\n\nb={{ nobody:password }}\n", 2, "line 3: no entry"},
      {"a={{ mail }}\nb={{ mail:shoe-size }}\n", 2, "no field named shoe-size"},
  };
  for (const Case& c : cases) {
    Outcome out = kess({"inject", vault_path()}, c.input);
    EXPECT_EQ(out.exit_code, c.exit_code) << c.input << out.err;
    // Several inputs begin with a placeholder that resolves. Output must therefore be held back
    // until the whole template is filled, or "a=" and a secret would already be written here.
    EXPECT_EQ(out.out, "") << c.input;
    EXPECT_NE(out.err.find(c.message), std::string::npos) << out.err;
    EXPECT_EQ(out.err.find(kSecret), std::string::npos);
  }
}

}  // namespace
}  // namespace kess_test
