// kess at a terminal: it runs on a pseudo-terminal that the test drives like
// a person at the keyboard, waiting for each prompt before typing.
#include "kessarin.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kess_support.h"
#include "test_util.h"

#include <nlohmann/json.hpp>

namespace kess_test {
namespace {

class Terminal {
 public:
  // |in_child| runs in the child just before the exec.
  explicit Terminal(const std::vector<std::string>& args,
                    const std::function<void()>& in_child = {}) {
    KessArgv argv(args);
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      if (in_child) {
        in_child();
      }
      execv(argv.get()[0], argv.get());
      _exit(127);
    }
  }

  ~Terminal() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) {
      close(master_);
    }
  }

  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  bool started() const { return pid_ > 0 && master_ >= 0; }

  // Reads the terminal until |text| has appeared since the last wait, or
  // until the program has closed it or ten seconds have passed.
  bool wait_for(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (output_.find(text, seen_) == std::string::npos) {
      if (!read_some(deadline)) {
        return false;
      }
    }
    seen_ = output_.find(text, seen_) + text.size();
    return true;
  }

  void type(const std::string& keys) {
    ASSERT_EQ(write(master_, keys.data(), keys.size()),
              static_cast<ssize_t>(keys.size()));
  }

  // Reads what is left, then the exit code.
  int finish() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (read_some(deadline)) {
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  const std::string& output() const { return output_; }
  int master() const { return master_; }
  pid_t pid() const { return pid_; }

 private:
  bool read_some(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return false;
    }
    struct pollfd poll_fd = {master_, POLLIN, 0};
    int ready = poll(&poll_fd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) {
      return true;
    }
    if (ready <= 0) {
      return false;
    }
    char buffer[1024];
    ssize_t n = read(master_, buffer, sizeof buffer);
    if (n <= 0) {
      return false;  // EIO once the program has closed its side
    }
    output_.append(buffer, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int master_ = -1;
  std::string output_;
  size_t seen_ = 0;
};

// One question of a command and what the person types at it.
struct PromptStep {
  std::string prompt;
  std::string keys;
};

// Waits for each prompt in turn and types its keys; false, with what the
// terminal showed, at the first prompt that does not come.
::testing::AssertionResult answer(Terminal& terminal,
                                  const std::vector<PromptStep>& steps) {
  for (const PromptStep& step : steps) {
    if (!terminal.wait_for(step.prompt)) {
      return ::testing::AssertionFailure()
             << "no prompt \"" << step.prompt << "\" in: " << terminal.output();
    }
    terminal.type(step.keys);
  }
  return ::testing::AssertionSuccess();
}

// Every secret that kess asks on the terminal is typed with echo off and
// lands where it belongs; the terminal has its echo back afterwards.
TEST(KessTerminalTest, TypedSecretsAreTakenWithoutEcho) {
  TempDir dir;
  const std::string master = dir.file("master");
  write_text(master, "master\n");
  write_text(dir.file("entry"), "entry\n");
  const std::string vault = dir.file("vault.kess");
  ASSERT_EQ(run_kess({"init", vault, "--password-file", master}).exit_code, 0);
  // The id of the one entry titled |title|, through the library's JSON.
  auto entry_json = [&](const std::string& title) {
    Outcome listed =
        run_kess({"ls", vault, "--json", "--password-file", master});
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    for (const nlohmann::json& row : nlohmann::json::parse(listed.out)) {
      if (row.at("title") == title) {
        Outcome shown =
            run_kess({"show", vault, row.at("id").get<std::string>(), "--json",
                      "--reveal", "--password-file", master});
        EXPECT_EQ(shown.exit_code, 0) << shown.err;
        return nlohmann::json::parse(shown.out);
      }
    }
    ADD_FAILURE() << "no entry " << title << " in " << listed.out;
    return nlohmann::json();
  };
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::vector<PromptStep> steps;
    std::vector<std::string> typed;  // none of it may appear on the screen
    std::function<void(const std::string& output)> check;
  };
  const std::string fresh = dir.file("first.kess");
  const Row rows[] = {
      {"the master password of a new vault, twice",
       {"init", fresh},
       {{"New master password for " + fresh + ": ", "typed secret\n"},
        {"Repeat the new master password: ", "typed secret\n"}},
       {"typed"},
       [&](const std::string&) {
         write_text(dir.file("typed"), "typed secret\n");
         EXPECT_EQ(run_kess({"ls", fresh, "--password-file", dir.file("typed")})
                       .exit_code,
                   0);
       }},
      {"the entry password of add, twice",
       {"add", vault, "--title", "typed", "--password-file", master},
       {{"Password for the entry: ", "entry secret\n"},
        {"Repeat the entry password: ", "entry secret\n"}},
       {"entry secret"},
       [&](const std::string& output) {
         nlohmann::json entry = entry_json("typed");
         EXPECT_EQ(entry.value("password", ""), "entry secret");
         EXPECT_NE(output.find(entry.value("id", "?") + "\r\n"),
                   std::string::npos)
             << "add prints the new id: " << output;
       }},
      {"a TOTP secret and a secret field of add",
       {"add", vault, "--title", "otp", "--totp", "--set-secret", "PIN",
        "--password-file", master, "--entry-password-file", dir.file("entry")},
       {{"TOTP secret (base32 or otpauth:// URI): ", "JBSWY3DPEHPK3PXP\n"},
        {"Value of PIN: ", "4711\n"},
        {"Repeat the value of PIN: ", "4711\n"}},
       {"JBSW", "4711"},
       [&](const std::string&) {
         nlohmann::json entry = entry_json("otp");
         EXPECT_EQ(entry["totp"]["secret"], "JBSWY3DPEHPK3PXP");
         EXPECT_EQ(entry["fields"][0]["value"], "4711");
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Terminal terminal(row.args);
    ASSERT_TRUE(terminal.started());
    ASSERT_TRUE(answer(terminal, row.steps));
    EXPECT_EQ(terminal.finish(), 0) << terminal.output();
    for (const std::string& typed : row.typed) {
      EXPECT_EQ(terminal.output().find(typed), std::string::npos)
          << "echoed: " << terminal.output();
    }
    struct termios settings {};
    ASSERT_EQ(tcgetattr(terminal.master(), &settings), 0);
    EXPECT_NE(settings.c_lflag & ECHO, 0u);
    row.check(terminal.output());
  }
}

// A repeat that differs is asked again, both lines, up to three times.
TEST(KessTerminalTest, InitRefusesADifferentSecondAnswerThreeTimes) {
  TempDir dir;
  std::string vault = dir.file("never.kess");
  Terminal terminal({"init", vault});
  ASSERT_TRUE(terminal.started());
  std::vector<PromptStep> steps;
  for (int i = 0; i < 3; ++i) {
    steps.push_back({"New master password for ", "first answer\n"});
    steps.push_back({"Repeat the new master password: ", "second answer\n"});
  }
  ASSERT_TRUE(answer(terminal, steps));
  EXPECT_EQ(terminal.finish(), 1) << terminal.output();
  EXPECT_NE(terminal.output().find(
                "The two master passwords do not match; try again."),
            std::string::npos)
      << terminal.output();
  EXPECT_NE(terminal.output().find(
                "kess: the two master passwords did not match 3 times"),
            std::string::npos)
      << terminal.output();
  EXPECT_EQ(terminal.output().find("answer"), std::string::npos)
      << "echoed: " << terminal.output();
  EXPECT_FALSE(file_exists(vault));
}

// passwd asks again after a mistyped repeat, and the second pair is the new
// password.
TEST(KessTerminalTest, PasswdAsksAgainAfterAMistypedRepeat) {
  TempDir dir;
  std::string vault = dir.file("passwd.kess");
  write_text(dir.file("master"), "master\n");
  ASSERT_EQ(run_kess({"init", vault, "--password-file", dir.file("master")})
                .exit_code,
            0);
  Terminal terminal({"passwd", vault, "--password-file", dir.file("master")});
  ASSERT_TRUE(terminal.started());
  ASSERT_TRUE(answer(
      terminal,
      {{"New master password for ", "correct horse battery staple\n"},
       {"Repeat the new master password: ", "correct horse batery staple\n"},
       {"try again.", ""},
       {"New master password for ", "correct horse battery staple\n"},
       {"Repeat the new master password: ",
        "correct horse battery staple\n"}}));
  EXPECT_EQ(terminal.finish(), 0) << terminal.output();
  write_text(dir.file("new"), "correct horse battery staple\n");
  EXPECT_EQ(
      run_kess({"ls", vault, "--password-file", dir.file("new")}).exit_code, 0);
}

std::string core_limit_of(pid_t pid) {
  for (const std::string& line :
       lines_of(read_text("/proc/" + std::to_string(pid) + "/limits"))) {
    if (line.rfind("Max core file size", 0) == 0) {
      return line;
    }
  }
  return "";
}

// The real uid from the Uid: line of /proc/PID/status.
uid_t uid_of(pid_t pid) {
  for (const std::string& line :
       lines_of(read_text("/proc/" + std::to_string(pid) + "/status"))) {
    if (line.rfind("Uid:", 0) == 0) {
      return static_cast<uid_t>(std::stoul(line.substr(4)));
    }
  }
  return 0;
}

TEST(KessTerminalTest, AbortedAtAPromptItLeavesNoCoreAndIsNotDumpable) {
  if (getuid() == 0) {
    std::string why = why_kess_cannot_run_as(65534, 65534);
    if (!why.empty()) {
      GTEST_SKIP() << why;
    }
  }
  TempDir dir;
  // Where the child may create the vault, and the kernel a core (a
  // core_pattern of "core" puts it in the working folder).
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  std::string vault = dir.file("aborted.kess");
  std::string folder = dir.path();
  Terminal terminal({"init", vault}, [&folder] {
    struct rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
    setrlimit(RLIMIT_CORE, &unlimited);
    if (chdir(folder.c_str()) != 0) {
      _exit(126);
    }
    // A process that root runs owns its /proc files whether it is
    // dumpable or not; as another user, only a dumpable one does.
    if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
      _exit(126);
    }
  });
  ASSERT_TRUE(terminal.started());
  ASSERT_TRUE(terminal.wait_for("New master password for " + vault + ": "))
      << terminal.output();
  terminal.type("typed core secret\n");
  // The first answer is in kess's memory while it waits for the second.
  ASSERT_TRUE(terminal.wait_for("Repeat the new master password: "))
      << terminal.output();

  pid_t pid = terminal.pid();
  std::string limit = core_limit_of(pid);
  EXPECT_NE(limit.find(" 0 "), std::string::npos) << limit;
  EXPECT_EQ(limit.find("unlimited"), std::string::npos) << limit;
  uid_t uid = uid_of(pid);
  struct stat info {};
  ASSERT_EQ(stat(("/proc/" + std::to_string(pid) + "/status").c_str(), &info),
            0);
  if (uid != 0) {
    EXPECT_EQ(info.st_uid, 0u)
        << "dumpable: /proc/" << pid << " belongs to its own uid " << uid;
  }

  ASSERT_EQ(kill(pid, SIGABRT), 0);
  EXPECT_EQ(terminal.finish(), 128 + SIGABRT);
  for (const std::string& name : list_dir(dir.path())) {
    EXPECT_NE(name.rfind("core", 0), 0u) << "a core dump: " << name;
    EXPECT_EQ(read_text(dir.file(name)).find("typed core secret"),
              std::string::npos)
        << name;
  }
  EXPECT_FALSE(file_exists(vault));
}

TEST(KessTerminalTest, ExportAsksBeforeItWritesPlainText) {
  TempDir dir;
  std::string vault = dir.file("export.kess");
  write_text(dir.file("master"), "master\n");
  ASSERT_EQ(run_kess({"init", vault, "--password-file", dir.file("master")})
                .exit_code,
            0);
  std::string csv = dir.file("plain.csv");
  for (const char* answer : {"n", "", "y"}) {
    SCOPED_TRACE(std::string("answer \"") + answer + "\"");
    Terminal terminal(
        {"export", vault, csv, "--password-file", dir.file("master")});
    ASSERT_TRUE(terminal.started());
    ASSERT_TRUE(terminal.wait_for(
        "kess: " + csv +
        " will hold every password of the vault in plain text. Write it? "
        "[y/N] "))
        << terminal.output();
    terminal.type(std::string(answer) + "\n");
    bool yes = std::string(answer) == "y";
    EXPECT_EQ(terminal.finish(), yes ? 0 : 13) << terminal.output();
    EXPECT_EQ(file_exists(csv), yes);
    if (!yes) {
      EXPECT_NE(terminal.output().find(
                    "kess: nothing written (--yes skips this question)"),
                std::string::npos)
          << terminal.output();
    }
  }
  // --yes asks nothing.
  Terminal terminal({"export", vault, dir.file("quiet.csv"), "--yes",
                     "--password-file", dir.file("master")});
  ASSERT_TRUE(terminal.started());
  EXPECT_EQ(terminal.finish(), 0) << terminal.output();
  EXPECT_EQ(terminal.output().find("Write it?"), std::string::npos);
  EXPECT_TRUE(file_exists(dir.file("quiet.csv")));
}

// The end of input (Ctrl-D) at any prompt cancels, even after some typing:
// exit code 13, and the vault stays byte for byte.
TEST(KessTerminalTest, CtrlDAtAPromptCancelsAndChangesNothing) {
  TempDir dir;
  std::string vault = dir.file("kept.kess");
  write_text(dir.file("master"), "master\n");
  ASSERT_EQ(run_kess({"init", vault, "--password-file", dir.file("master")})
                .exit_code,
            0);
  ASSERT_EQ(run_kess({"add", vault, "--title", "kept", "--generate",
                      "--password-file", dir.file("master")})
                .exit_code,
            0);
  const std::vector<uint8_t> before = read_file(vault);
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string prompt;
    std::string keys;
  };
  const Row rows[] = {
      {"master password of a new vault",
       {"init", dir.file("new.kess")},
       "New master password for ",
       "\x04"},
      {"master password",
       {"ls", vault},
       "Master password for " + vault + ": ",
       "\x04"},
      {"entry password, after some typing",
       {"add", vault, "--title", "never", "--password-file",
        dir.file("master")},
       "Password for the entry: ",
       "half\x04\x04"},
      {"its repetition",
       {"edit", vault, "kept", "--ask-password", "--password-file",
        dir.file("master")},
       "Repeat the entry password: ",
       "\x04"},
      {"the question of rm",
       {"rm", vault, "kept", "--purge", "--password-file", dir.file("master")},
       "Delete \"kept\" (",
       "\x04"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Terminal terminal(row.args);
    ASSERT_TRUE(terminal.started());
    if (row.args[0] == "edit") {
      ASSERT_TRUE(terminal.wait_for("Password for the entry: "))
          << terminal.output();
      terminal.type("first\n");
    }
    ASSERT_TRUE(terminal.wait_for(row.prompt)) << terminal.output();
    terminal.type(row.keys);
    EXPECT_EQ(terminal.finish(), 13) << terminal.output();
    EXPECT_NE(terminal.output().find("kess: cancelled: the input ended at "),
              std::string::npos)
        << terminal.output();
    EXPECT_EQ(read_file(vault), before);
    EXPECT_FALSE(file_exists(dir.file("new.kess")));
  }
}

// Whatever deletes for good asks first on a terminal, and only "y" deletes.
TEST(KessTerminalTest, EveryDeleteForGoodAsksFirst) {
  TempDir dir;
  std::string vault = dir.file("purge.kess");
  std::string master = dir.file("master");
  write_text(master, "master\n");
  ASSERT_EQ(run_kess({"init", vault, "--password-file", master}).exit_code, 0);
  for (const char* title : {"kept", "binned"}) {
    ASSERT_EQ(run_kess({"add", vault, "--title", title, "--generate",
                        "--password-file", master})
                  .exit_code,
              0);
  }
  ASSERT_EQ(
      run_kess({"rm", vault, "binned", "--yes", "--password-file", master})
          .exit_code,
      0);
  struct Row {
    std::vector<std::string> args;
    std::string question;
    std::string gone;  // the title no longer in the vault after a "y"
  };
  const Row rows[] = {
      {{"trash", vault, "--empty"},
       "Delete 1 entry in the trash of " + vault + " for good? [y/N] ",
       "binned"},
      {{"rm", vault, "kept", "--purge"}, "Delete \"kept\" (", "kept"},
  };
  for (const Row& row : rows) {
    for (const char* answer : {"n", "y"}) {
      SCOPED_TRACE(row.args[0] + " answered " + answer);
      const std::vector<uint8_t> before = read_file(vault);
      std::vector<std::string> args = row.args;
      args.insert(args.end(), {"--password-file", master});
      Terminal terminal(args);
      ASSERT_TRUE(terminal.started());
      ASSERT_TRUE(terminal.wait_for(row.question)) << terminal.output();
      terminal.type(std::string(answer) + "\n");
      bool yes = std::string(answer) == "y";
      EXPECT_EQ(terminal.finish(), yes ? 0 : 13) << terminal.output();
      if (!yes) {
        EXPECT_EQ(read_file(vault), before);
        continue;
      }
      Outcome listed =
          run_kess({"ls", vault, "--all", "--json", "--password-file", master});
      EXPECT_EQ(listed.out.find("\"" + row.gone + "\""), std::string::npos)
          << listed.out;
    }
  }
}

TEST(KessTerminalTest, RmAsksFirstAndOnlyYesDeletes) {
  TempDir dir;
  std::string vault = dir.file("rm.kess");
  write_text(dir.file("master"), "master\n");
  ASSERT_EQ(run_kess({"init", vault, "--password-file", dir.file("master")})
                .exit_code,
            0);
  Outcome added =
      run_kess({"add", vault, "--title", "old \x1b[31mmail", "--generate",
                "--password-file", dir.file("master")});
  ASSERT_EQ(added.exit_code, 0) << added.err;
  std::string id = added.out.substr(0, 36);
  const std::vector<uint8_t> before = read_file(vault);
  for (const char* answer : {"n", "", "yeah", "y"}) {
    SCOPED_TRACE(std::string("answer \"") + answer + "\"");
    Terminal terminal({"rm", vault, id.substr(0, 8), "--purge",
                       "--password-file", dir.file("master")});
    ASSERT_TRUE(terminal.started());
    // The title escaped for the terminal, as everywhere.
    ASSERT_TRUE(
        terminal.wait_for("Delete \"old \\x1b[31mmail\" (" + id + ")? [y/N] "))
        << terminal.output();
    terminal.type(std::string(answer) + "\n");
    bool yes = std::string(answer) == "y";
    EXPECT_EQ(terminal.finish(), yes ? 0 : 13) << terminal.output();
    if (!yes) {
      EXPECT_NE(terminal.output().find(
                    "kess: nothing deleted (--yes skips this question)"),
                std::string::npos)
          << terminal.output();
      EXPECT_EQ(read_file(vault), before);
    }
  }
  Outcome listed =
      run_kess({"ls", vault, "--json", "--password-file", dir.file("master")});
  EXPECT_EQ(listed.out, "[]\n");
}

// On a terminal, pick runs fzf when it is on the PATH, with the terminal as
// it is and the titles on its standard input; the chosen line's entry
// comes out on the terminal.
TEST(KessTerminalTest, PickRunsFzfOnATerminal) {
  TempDir dir;
  std::string vault = dir.file("pick.kess");
  write_text(dir.file("master"), "master\n");
  ASSERT_EQ(run_kess({"init", vault, "--password-file", dir.file("master")})
                .exit_code,
            0);
  for (const char* title : {"mail", "bank"}) {
    ASSERT_EQ(run_kess({"add", vault, "--title", title, "--username",
                        std::string(title) + "-user", "--generate",
                        "--password-file", dir.file("master")})
                  .exit_code,
              0);
  }
  const std::string bin = dir.file("bin");
  ASSERT_EQ(mkdir(bin.c_str(), 0700), 0);
  // Answers the last line it was offered, and says whether it could reach
  // the terminal it would draw on.
  write_text(bin + "/fzf",
             "#!/bin/sh\n"
             "while IFS= read -r line; do last=$line; done\n"
             "[ -t 2 ] && echo 'fzf has the terminal' > /dev/tty\n"
             "printf '%s\\n' \"$last\"\n");
  ASSERT_EQ(chmod((bin + "/fzf").c_str(), 0700), 0);
  Terminal terminal({"pick", vault, "--field", "username", "--password-file",
                     dir.file("master")},
                    [&bin] {
                      setenv("PATH", bin.c_str(), 1);
                      unsetenv("DISPLAY");
                      unsetenv("WAYLAND_DISPLAY");
                    });
  ASSERT_TRUE(terminal.started());
  EXPECT_EQ(terminal.finish(), 0) << terminal.output();
  EXPECT_NE(terminal.output().find("fzf has the terminal"), std::string::npos)
      << terminal.output();
  EXPECT_NE(terminal.output().find("bank-user"), std::string::npos)
      << terminal.output();
}

// Another writer that takes no lock (a sync tool, another host of the
// library) replaces the vault while kess rm waits at its question, after it
// has read the vault: the rm saves nothing, and the other writer's file
// stays byte for byte.
TEST(KessTerminalTest, AChangeSavesNothingOverAFileReplacedSinceItWasRead) {
  struct Row {
    const char* name;
    bool in_place;  // rewritten in its inode, keeping size and times
  };
  for (const Row& row : {Row{"renamed over", false},
                         Row{"rewritten in place, same size and time", true}}) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    std::string vault = dir.file("shared.kess");
    std::string theirs = dir.file("theirs.kess");
    write_text(dir.file("master"), "master\n");
    ASSERT_EQ(run_kess({"init", vault, "--password-file", dir.file("master")})
                  .exit_code,
              0);
    Outcome first =
        run_kess({"add", vault, "--title", "ours before", "--generate",
                  "--password-file", dir.file("master")});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    // Their copy: the same entry renamed, so the same size.
    write_file(theirs, read_file(vault));
    Outcome edited =
        run_kess({"edit", theirs, first.out.substr(0, 36), "--title",
                  "their title", "--password-file", dir.file("master")});
    ASSERT_EQ(edited.exit_code, 0) << edited.err;
    const std::vector<uint8_t> their_bytes = read_file(theirs);
    ASSERT_EQ(their_bytes.size(), read_file(vault).size());

    Terminal terminal({"rm", vault, first.out.substr(0, 36), "--password-file",
                       dir.file("master")});
    ASSERT_TRUE(terminal.started());
    ASSERT_TRUE(terminal.wait_for("Move \"ours before\" ("))
        << terminal.output();
    if (row.in_place) {
      struct stat before {};
      ASSERT_EQ(stat(vault.c_str(), &before), 0);
      write_file(vault, their_bytes);  // truncates and writes the same inode
      struct timespec times[2] = {before.st_atim, before.st_mtim};
      ASSERT_EQ(utimensat(AT_FDCWD, vault.c_str(), times, 0), 0);
      struct stat after {};
      ASSERT_EQ(stat(vault.c_str(), &after), 0);
      ASSERT_EQ(after.st_ino, before.st_ino);
    } else {
      ASSERT_EQ(rename(theirs.c_str(), vault.c_str()), 0);
    }
    terminal.type("y\n");
    EXPECT_EQ(terminal.finish(), 10) << terminal.output();
    EXPECT_NE(terminal.output().find("changed since kess read it"),
              std::string::npos)
        << terminal.output();
    EXPECT_NE(terminal.output().find("kess merge " + vault + " OTHER"),
              std::string::npos)
        << terminal.output();
    EXPECT_EQ(read_file(vault), their_bytes);
    Outcome listed = run_kess(
        {"ls", vault, "--json", "--password-file", dir.file("master")});
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    nlohmann::json entries = nlohmann::json::parse(listed.out);
    ASSERT_EQ(entries.size(), 1u) << listed.out;
    EXPECT_EQ(entries.at(0).at("title"), "their title");
  }
}

// init checks that the path is free before it asks for the password, and
// again just before it saves: a file made there in between is kept.
TEST(KessTerminalTest, InitSavesNothingOverAFileMadeWhileItAsked) {
  TempDir dir;
  std::string vault = dir.file("new.kess");
  Terminal terminal({"init", vault});
  ASSERT_TRUE(terminal.started());
  ASSERT_TRUE(terminal.wait_for("New master password for "))
      << terminal.output();
  write_text(vault, "someone else's file\n");
  terminal.type("typed secret\n");
  ASSERT_TRUE(terminal.wait_for("Repeat the new master password: "))
      << terminal.output();
  terminal.type("typed secret\n");
  EXPECT_EQ(terminal.finish(), 10) << terminal.output();
  EXPECT_NE(terminal.output().find("was created by another program"),
            std::string::npos)
      << terminal.output();
  EXPECT_EQ(read_text(vault), "someone else's file\n");
}

// A command waiting at a prompt after it has read the vault holds the lock;
// once it is killed, the kernel lets go of the lock, and the lock file left
// behind stops no one.
TEST(KessTerminalTest, TheLockIsHeldAtAPromptAndDiesWithItsHolder) {
  TempDir dir;
  std::string vault = dir.file("held.kess");
  write_text(dir.file("master"), "master\n");
  ASSERT_EQ(run_kess({"init", vault, "--password-file", dir.file("master")})
                .exit_code,
            0);
  std::vector<std::string> other = {"add",
                                    vault,
                                    "--title",
                                    "other",
                                    "--generate",
                                    "--password-file",
                                    dir.file("master"),
                                    "--wait",
                                    "0"};
  {
    Terminal terminal({"add", vault, "--title", "waiting", "--password-file",
                       dir.file("master")});
    ASSERT_TRUE(terminal.started());
    ASSERT_TRUE(terminal.wait_for("Password for the entry: "))
        << terminal.output();
    Outcome refused = run_kess(other);
    EXPECT_EQ(refused.exit_code, 9) << refused.err;
  }  // SIGKILL
  EXPECT_TRUE(file_exists(vault + ".lock"));
  Outcome added = run_kess(other);
  EXPECT_EQ(added.exit_code, 0) << added.err;
}

// Ctrl-Z at a password prompt gives the shell its terminal back with the
// echo on, and fg turns it off again and asks once more. The test plays
// the shell, which sets its own modes while the job is stopped. (A child of
// forkpty is in an orphaned process group, where the kernel drops the stop
// itself: kess only has to restore the terminal and redo it on SIGCONT.)
TEST(KessTerminalTest, StoppedAndContinuedAtAPromptTheEchoStaysOff) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer runs a signal's handler when it sees fit: about one
  // run in twenty it held SIGTSTP back past the SIGCONT, then ran the
  // SIGCONT handler first, so the order checked here would be its own.
  GTEST_SKIP() << "ThreadSanitizer chooses when a signal's handler runs";
#endif
  TempDir dir;
  std::string vault = dir.file("stopped.kess");
  write_text(dir.file("master"), "typed after fg\n");
  ASSERT_EQ(run_kess({"init", vault, "--password-file", dir.file("master")})
                .exit_code,
            0);
  Terminal terminal({"ls", vault});
  ASSERT_TRUE(terminal.started());
  const std::string prompt = "Master password for " + vault + ": ";
  ASSERT_TRUE(terminal.wait_for(prompt)) << terminal.output();

  ASSERT_EQ(kill(terminal.pid(), SIGTSTP), 0);
  struct termios settings {};
  bool echo_back = false;
  for (int i = 0; i < 1000 && !echo_back; ++i) {
    ASSERT_EQ(tcgetattr(terminal.master(), &settings), 0);
    echo_back = (settings.c_lflag & ECHO) != 0;
    if (!echo_back) {
      usleep(10000);
    }
  }
  EXPECT_TRUE(echo_back) << "the stopped prompt left the echo off";
  settings.c_lflag |= ECHO;  // the shell's own mode, whatever kess did
  ASSERT_EQ(tcsetattr(terminal.master(), TCSANOW, &settings), 0);

  ASSERT_EQ(kill(terminal.pid(), SIGCONT), 0);
  ASSERT_TRUE(terminal.wait_for(prompt))
      << "asked again: " << terminal.output();
  ASSERT_EQ(tcgetattr(terminal.master(), &settings), 0);
  EXPECT_EQ(settings.c_lflag & ECHO, 0u);
  terminal.type("typed after fg\n");
  EXPECT_EQ(terminal.finish(), 0) << terminal.output();
  EXPECT_EQ(terminal.output().find("typed after"), std::string::npos)
      << "echoed: " << terminal.output();
  ASSERT_EQ(tcgetattr(terminal.master(), &settings), 0);
  EXPECT_NE(settings.c_lflag & ECHO, 0u);
}

// --password-fd 0 with the keyboard on standard input is someone typing:
// prompted, with the echo off, like the terminal.
TEST(KessTerminalTest, APasswordDescriptorThatIsTheTerminalHasNoEcho) {
  TempDir dir;
  std::string vault = dir.file("fd0.kess");
  write_text(dir.file("master"), "typed on fd zero\n");
  ASSERT_EQ(run_kess({"init", vault, "--password-file", dir.file("master")})
                .exit_code,
            0);
  Terminal terminal({"ls", vault, "--json", "--password-fd", "0"});
  ASSERT_TRUE(terminal.started());
  ASSERT_TRUE(terminal.wait_for("Master password for " + vault + ": "))
      << terminal.output();
  terminal.type("typed on fd zero\n");
  EXPECT_EQ(terminal.finish(), 0) << terminal.output();
  EXPECT_NE(terminal.output().find("[]"), std::string::npos)
      << terminal.output();
  EXPECT_EQ(terminal.output().find("typed on"), std::string::npos)
      << "echoed: " << terminal.output();
}

// Where in kess's memory the bytes of |needle| are, with the flags of the
// mapping that holds each copy ("lo": locked, "dd": left out of dumps).
struct MemoryHit {
  std::string mapping;  // the line of /proc/PID/maps
  std::string flags;    // its VmFlags line of /proc/PID/smaps
};

std::vector<MemoryHit> find_in_memory(pid_t pid,
                                      const std::vector<std::string>& needles) {
  std::string proc = "/proc/" + std::to_string(pid);
  std::vector<std::string> smaps = lines_of(read_text(proc + "/smaps"));
  std::vector<MemoryHit> hits;
  int mem = open((proc + "/mem").c_str(), O_RDONLY);
  if (mem < 0) {
    ADD_FAILURE() << "cannot open " << proc << "/mem: " << strerror(errno);
    return hits;
  }
  std::string mapping;
  for (const std::string& line : smaps) {
    if (line.rfind("VmFlags:", 0) == 0) {
      unsigned long start = 0;
      unsigned long end = 0;
      char perms[5] = {};
      if (sscanf(mapping.c_str(), "%lx-%lx %4s", &start, &end, perms) == 3 &&
          perms[0] == 'r' && mapping.find("[vvar") == std::string::npos) {
        std::string bytes(end - start, '\0');
        ssize_t n =
            pread(mem, bytes.data(), bytes.size(), static_cast<off_t>(start));
        bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
        for (const std::string& needle : needles) {
          for (size_t at = bytes.find(needle); at != std::string::npos;
               at = bytes.find(needle, at + 1)) {
            hits.push_back({mapping, line});
          }
        }
      }
    } else if (line.find(':') > line.find(' ') ||
               line.find(':') == std::string::npos) {
      mapping = line;  // "start-end perms offset dev inode path"
    }
  }
  close(mem);
  return hits;
}

bool has_flag(const std::string& vm_flags, const char* flag) {
  return (vm_flags + " ").find(std::string(" ") + flag + " ") !=
         std::string::npos;
}

// While kess waits for someone to type, every copy of a password in its
// memory is in locked pages left out of dumps; the entry passwords of the
// vault are nowhere at all, since no record is decrypted while a question
// is open.
TEST(KessTerminalTest, WhileItWaitsAtAPromptNoPasswordIsInUnguardedMemory) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "reading the memory of a process that is not dumpable "
                    "takes root";
  }
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "under a sanitizer kess's memory is terabytes of shadow "
                  "and allocator reservations, too large to read through "
                  "/proc, and its allocator keeps freed blocks";
#endif
  struct Row {
    const char* name;
    size_t entries;  // small vaults are in the library's heap
    std::vector<std::string> args;
    std::string prompt;
    std::string answer;
    std::string repeat_prompt;  // "": asked once
    int exit_code;
  };
  const std::string entry_prompt = "Password for the entry: ";
  const std::string entry_repeat = "Repeat the entry password: ";
  const Row rows[] = {
      {"add, 5 entries",
       5,
       {"add", "VAULT", "--title", "new"},
       entry_prompt,
       "the new one\n",
       entry_repeat,
       0},
      {"add, 200 entries",
       200,
       {"add", "VAULT", "--title", "new"},
       entry_prompt,
       "the new one\n",
       entry_repeat,
       0},
      {"edit --ask-password",
       5,
       {"edit", "VAULT", "id-1", "--ask-password"},
       entry_prompt,
       "the new one\n",
       entry_repeat,
       0},
      {"the question of rm, 200 entries",
       200,
       {"rm", "VAULT", "id-1"},
       "Move \"title\" (id-1) to the trash? [y/N] ",
       "n\n",
       "",
       13},
      {"the new master password of passwd",
       5,
       {"passwd", "VAULT"},
       "New master password for ",
       "the new master\n",
       "Repeat the new master password: ",
       0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    std::string vault = dir.file("known.kess");
    const std::string master = "guarded master 7f3e";
    write_text(dir.file("master"), master + "\n");
    std::vector<std::string> passwords;
    {
      Vault made = make_vault(master.c_str());
      for (size_t k = 1; k <= row.entries; ++k) {
        kess_entry entry = make_entry("id-" + std::to_string(k), "title");
        passwords.push_back("known entry password #" + std::to_string(k) + ";");
        snprintf(entry.password, sizeof entry.password, "%s",
                 passwords.back().c_str());
        ASSERT_EQ(kess_vault_add_entry(made.get(), &entry), KESS_OK);
      }
      ASSERT_EQ(kess_vault_save(made.get(), vault.c_str()), KESS_OK);
    }
    std::vector<std::string> args = row.args;
    args[1] = vault;
    args.insert(args.end(), {"--password-file", dir.file("master")});
    Terminal terminal(args);
    ASSERT_TRUE(terminal.started());
    ASSERT_TRUE(terminal.wait_for(row.prompt)) << terminal.output();

    std::vector<MemoryHit> masters = find_in_memory(terminal.pid(), {master});
    EXPECT_FALSE(masters.empty()) << "the master password read is not found";
    for (const MemoryHit& hit : masters) {
      EXPECT_TRUE(has_flag(hit.flags, "lo") && has_flag(hit.flags, "dd"))
          << "the master password in " << hit.mapping << " " << hit.flags;
    }
    for (const MemoryHit& hit : find_in_memory(terminal.pid(), passwords)) {
      ADD_FAILURE() << "an entry password in " << hit.mapping << " "
                    << hit.flags;
    }
    terminal.type(row.answer);
    if (!row.repeat_prompt.empty()) {
      ASSERT_TRUE(terminal.wait_for(row.repeat_prompt)) << terminal.output();
      terminal.type(row.answer);
    }
    EXPECT_EQ(terminal.finish(), row.exit_code) << terminal.output();
  }
}

// Why the memory of a kess run cannot be searched here, or "".
std::string why_memory_unreadable() {
  if (geteuid() != 0) {
    return "reading the memory of a process that is not dumpable takes root";
  }
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return "under a sanitizer kess's memory is too large to read through /proc";
#else
  return "";
#endif
}

// Adds five entries to |vault|, their passwords "|whose| entry password
// #k", and gives those passwords.
std::vector<std::string> add_five_entries(kess_vault* vault,
                                          const std::string& whose) {
  std::vector<std::string> passwords;
  for (int k = 1; k <= 5; ++k) {
    kess_entry entry = make_entry("id-" + std::to_string(k), "theirs");
    passwords.push_back(whose + " entry password #" + std::to_string(k));
    snprintf(entry.password, sizeof entry.password, "%s",
             passwords.back().c_str());
    EXPECT_EQ(kess_vault_add_entry(vault, &entry), KESS_OK);
  }
  return passwords;
}

// merge asks for BASE's password when none given so far opens it: OTHER,
// opened by then, has let its records go while it is typed.
TEST(KessTerminalTest, MergeAsksForTheBasePasswordWithNoRecordInMemory) {
  if (std::string why = why_memory_unreadable(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  TempDir dir;
  std::string vault = dir.file("vault.kess");
  std::string other = dir.file("other.kess");
  std::string base = dir.file("base.kess");
  std::vector<std::string> passwords;
  {
    Vault mine = make_vault("first master");
    Vault theirs = make_vault("first master");
    Vault common = make_vault("base master");
    passwords = add_five_entries(theirs.get(), "other's");
    ASSERT_EQ(kess_vault_save(mine.get(), vault.c_str()), KESS_OK);
    ASSERT_EQ(kess_vault_save(theirs.get(), other.c_str()), KESS_OK);
    ASSERT_EQ(kess_vault_save(common.get(), base.c_str()), KESS_OK);
  }
  write_text(dir.file("master"), "first master\n");
  Terminal terminal({"merge", vault, other, "--base", base, "--password-file",
                     dir.file("master")});
  ASSERT_TRUE(terminal.started());
  ASSERT_TRUE(terminal.wait_for("Master password for " + base))
      << terminal.output();
  for (const MemoryHit& hit : find_in_memory(terminal.pid(), passwords)) {
    ADD_FAILURE() << "an entry password of OTHER in " << hit.mapping << " "
                  << hit.flags;
  }
  terminal.type("base master\n");
  EXPECT_EQ(terminal.finish(), 0) << terminal.output();
  Outcome shown = run_kess({"show", vault, "id-3", "--field", "password",
                            "--password-file", dir.file("master")});
  EXPECT_EQ(shown.out, passwords[2] + "\n") << shown.err;
}

TEST(KessTerminalTest, MergeAsksForTheOtherPasswordWhenTheFirstFails) {
  TempDir dir;
  std::string vault = dir.file("vault.kess");
  std::string other = dir.file("other.kess");
  {
    Vault mine = make_vault("first master");
    Vault theirs = make_vault("second master");
    kess_entry entry = make_entry("id-1", "from the other");
    ASSERT_EQ(kess_vault_add_entry(theirs.get(), &entry), KESS_OK);
    ASSERT_EQ(kess_vault_save(mine.get(), vault.c_str()), KESS_OK);
    ASSERT_EQ(kess_vault_save(theirs.get(), other.c_str()), KESS_OK);
  }
  Terminal terminal({"merge", vault, other});
  ASSERT_TRUE(terminal.started());
  ASSERT_TRUE(terminal.wait_for("Master password for " + vault + ": "))
      << terminal.output();
  terminal.type("first master\n");
  ASSERT_TRUE(terminal.wait_for("Master password for " + other))
      << terminal.output();
  terminal.type("second master\n");
  EXPECT_EQ(terminal.finish(), 0) << terminal.output();
  EXPECT_EQ(terminal.output().find("master\r"), std::string::npos)
      << "echoed: " << terminal.output();

  write_text(dir.file("master"), "first master\n");
  Outcome listed =
      run_kess({"ls", vault, "--json", "--password-file", dir.file("master")});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_EQ(nlohmann::json::parse(listed.out).at(0).at("title"),
            "from the other");
}

// With BASE given, merge asks for OTHER's password when the vault's does not
// open it, holding none of BASE's records while it is typed, and BASE still
// opens with the vault's password, unasked.
TEST(KessTerminalTest, MergeAsksForTheOtherPasswordWithNoRecordOfTheBase) {
  if (std::string why = why_memory_unreadable(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  TempDir dir;
  std::string vault = dir.file("vault.kess");
  std::string other = dir.file("other.kess");
  std::string base = dir.file("base.kess");
  std::vector<std::string> passwords;
  {
    Vault mine = make_vault("first master");
    Vault theirs = make_vault("second master");
    Vault common = make_vault("first master");
    passwords = add_five_entries(common.get(), "base's");
    add_five_entries(mine.get(), "base's");
    ASSERT_EQ(kess_vault_delete_entry(mine.get(), "id-3"), KESS_OK);
    ASSERT_EQ(kess_vault_save(mine.get(), vault.c_str()), KESS_OK);
    ASSERT_EQ(kess_vault_save(theirs.get(), other.c_str()), KESS_OK);
    ASSERT_EQ(kess_vault_save(common.get(), base.c_str()), KESS_OK);
  }
  write_text(dir.file("master"), "first master\n");
  Terminal terminal({"merge", vault, other, "--base", base, "--password-file",
                     dir.file("master")});
  ASSERT_TRUE(terminal.started());
  ASSERT_TRUE(terminal.wait_for("Master password for " + other))
      << terminal.output();
  // The memory is read once kess waits on one thread: a file read on
  // another thread would be in it by then.
  std::string tasks = "/proc/" + std::to_string(terminal.pid()) + "/task";
  auto threads = [&] {
    return std::distance(std::filesystem::directory_iterator(tasks),
                         std::filesystem::directory_iterator());
  };
  for (int wait = 0; wait < 500 && threads() > 1; ++wait) {
    usleep(10000);
  }
  EXPECT_EQ(threads(), 1);
  for (const MemoryHit& hit : find_in_memory(terminal.pid(), passwords)) {
    ADD_FAILURE() << "an entry password of BASE in " << hit.mapping << " "
                  << hit.flags;
  }
  terminal.type("second master\n");
  EXPECT_EQ(terminal.finish(), 0) << terminal.output();
  EXPECT_EQ(terminal.output().find("Master password for " + base),
            std::string::npos)
      << terminal.output();
  // Every entry of BASE is gone from OTHER: with BASE read, those still in
  // the vault are deletions to follow.
  Outcome listed =
      run_kess({"ls", vault, "--json", "--password-file", dir.file("master")});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_EQ(nlohmann::json::parse(listed.out).size(), 0u) << listed.out;
}

// An attachment goes to a terminal only when it is plain text: other bytes
// could drive the terminal, so kess points at --output instead.
TEST(KessTerminalTest, AnAttachmentReachesATerminalOnlyAsPlainText) {
  TempDir dir;
  std::string vault = dir.file("attach.kess");
  std::string master = dir.file("master");
  write_text(master, "master\n");
  ASSERT_EQ(run_kess({"init", vault, "--password-file", master}).exit_code, 0);
  ASSERT_EQ(run_kess({"add", vault, "--title", "e", "--entry-password-fd", "3",
                      "--password-file", master},
                     "", {{3, "pw\n"}})
                .exit_code,
            0);
  write_text(dir.file("codes.txt"), "code one\ncode two\n");
  write_text(dir.file("raw.bin"), "\x1b]0;owned\x07\xff");
  for (const char* file : {"codes.txt", "raw.bin"}) {
    ASSERT_EQ(run_kess({"attach", vault, "e", dir.file(file), "--password-file",
                        master})
                  .exit_code,
              0);
  }
  Terminal text(
      {"attachment", vault, "e", "codes.txt", "--password-file", master});
  ASSERT_TRUE(text.started());
  EXPECT_EQ(text.finish(), 0) << text.output();
  EXPECT_NE(text.output().find("code one\r\ncode two\r\n"), std::string::npos)
      << text.output();

  Terminal binary(
      {"attachment", vault, "e", "raw.bin", "--password-file", master});
  ASSERT_TRUE(binary.started());
  EXPECT_EQ(binary.finish(), 1) << binary.output();
  EXPECT_EQ(binary.output().find("\x1b]0;"), std::string::npos)
      << binary.output();
  EXPECT_NE(binary.output().find("--output F writes it to a file"),
            std::string::npos)
      << binary.output();
}

// Long work draws one line on standard error over itself while it runs, and
// wipes it when done, only on a terminal and only without --quiet. The
// line waits KESS_PROGRESS_DELAY seconds (a second by default) before it
// shows, so work on a small vault shows it at once with that set to 0.
TEST(KessTerminalTest, LongWorkShowsOneProgressLineOnlyOnATerminal) {
  TempDir dir;
  std::string vault = dir.file("progress.kess");
  std::string other = dir.file("other.kess");
  std::string master = dir.file("master");
  write_text(master, "master\n");
  write_text(dir.file("new"), "a new master password\n");
  write_text(dir.file("rows.csv"), "Title,Password\na,1\nb,2\nc,3\n");
  for (const std::string& path : {vault, other}) {
    ASSERT_EQ(run_kess({"init", path, "--password-file", master}).exit_code, 0);
    ASSERT_EQ(run_kess({"import", path, dir.file("rows.csv"), "--password-file",
                        master})
                  .exit_code,
              0);
  }
  std::string json = dir.file("rows.json");
  ASSERT_EQ(run_kess({"export", other, json, "--json", "--yes",
                      "--password-file", master})
                .exit_code,
            0);
  struct Case {
    std::vector<std::string> args;
    std::string line;  // a progress line the command draws
  };
  std::string new_master = dir.file("new");
  const Case cases[] = {
      // The rows' titles are the vault's own: each one updates an entry.
      {{"import", vault, dir.file("rows.csv"), "--dry-run",
        "--update-existing"},
       "checking 1 of 3 rows, "},
      {{"import", vault, dir.file("rows.csv"), "--dry-run",
        "--update-existing"},
       "importing 1 of 3 entries, "},
      {{"import", vault, json, "--dry-run", "--update-existing"},
       "checking 1 of 3 entries, "},
      {{"import", vault, json, "--dry-run", "--update-existing"},
       "importing 1 of 3 entries, "},
      {{"check", vault}, "checking 1 of 3 entries, "},
      {{"export", vault, dir.file("out.csv"), "--yes", "--force"},
       "exporting 1 of 3 entries, "},
      {{"merge", vault, other, "--dry-run"}, "merging 1 of 6 entries, "},
      // Last, as it changes the master password; its --quiet run below
      // changes it back.
      {{"passwd", vault, "--new-password-file", new_master, "--allow-weak"},
       "re-encrypting 1 of 3 entries, "},
  };
  auto at_once = [] { setenv("KESS_PROGRESS_DELAY", "0", 1); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.line);
    bool passwd = c.args[0] == "passwd";
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--password-file", master});
    Terminal shown(args, at_once);
    ASSERT_TRUE(shown.started());
    int code = shown.finish();
    const std::string& output = shown.output();
    size_t line = output.find("\r" + c.line);
    EXPECT_NE(line, std::string::npos) << output;
    EXPECT_NE(output.find(" left\x1b[K", line), std::string::npos) << output;
    // The last thing drawn is the wipe: nothing of the line stays.
    size_t last = output.rfind("\x1b[K");
    ASSERT_NE(last, std::string::npos) << output;
    EXPECT_EQ(output.substr(last - 1, 4), "\r\x1b[K") << output;

    if (passwd) {
      args = {"passwd",          vault,      "--new-password-file", master,
              "--password-file", new_master, "--allow-weak"};
    }
    args.push_back("--quiet");
    Terminal quiet(args, at_once);
    ASSERT_TRUE(quiet.started());
    EXPECT_EQ(quiet.finish(), code) << quiet.output();
    EXPECT_EQ(quiet.output().find("\x1b[K"), std::string::npos)
        << quiet.output();
  }
  // Standard error that is no terminal gets nothing of it: the output is
  // the output of --quiet, byte for byte.
  at_once();
  Outcome piped = run_kess({"check", other, "--password-file", master});
  Outcome quiet =
      run_kess({"check", other, "--password-file", master, "--quiet"});
  unsetenv("KESS_PROGRESS_DELAY");
  EXPECT_EQ(piped.exit_code, quiet.exit_code);
  EXPECT_EQ(piped.out, quiet.out);
  EXPECT_EQ(piped.err, quiet.err);
  EXPECT_EQ(piped.err.find('\r'), std::string::npos) << piped.err;
}

}  // namespace
}  // namespace kess_test
