// kess at a terminal: it runs on a pseudo-terminal that the test drives like
// a person at the keyboard, waiting for each prompt before typing.
#include "kessarin.h"

#include <errno.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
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
  explicit Terminal(const std::vector<std::string>& args) {
    KessArgv argv(args);
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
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

TEST(KessTerminalTest, InitAsksTwiceWithoutEchoAndTheTypedPasswordWorks) {
  TempDir dir;
  std::string vault = dir.file("first.kess");
  Terminal terminal({"init", vault});
  ASSERT_TRUE(terminal.started());
  ASSERT_TRUE(terminal.wait_for("New master password for " + vault + ": "))
      << terminal.output();
  terminal.type("typed secret\n");
  ASSERT_TRUE(terminal.wait_for("Repeat the new master password: "))
      << terminal.output();
  terminal.type("typed secret\n");
  EXPECT_EQ(terminal.finish(), 0) << terminal.output();
  EXPECT_EQ(terminal.output().find("typed"), std::string::npos)
      << "echoed: " << terminal.output();
  // The terminal has its echo back.
  struct termios settings {};
  ASSERT_EQ(tcgetattr(terminal.master(), &settings), 0);
  EXPECT_NE(settings.c_lflag & ECHO, 0u);

  write_text(dir.file("master"), "typed secret\n");
  Outcome opened =
      run_kess({"ls", vault, "--password-file", dir.file("master")});
  EXPECT_EQ(opened.exit_code, 0) << opened.err;
}

TEST(KessTerminalTest, InitRefusesADifferentSecondAnswer) {
  TempDir dir;
  std::string vault = dir.file("never.kess");
  Terminal terminal({"init", vault});
  ASSERT_TRUE(terminal.started());
  ASSERT_TRUE(terminal.wait_for("New master password for "))
      << terminal.output();
  terminal.type("first answer\n");
  ASSERT_TRUE(terminal.wait_for("Repeat the new master password: "))
      << terminal.output();
  terminal.type("second answer\n");
  EXPECT_EQ(terminal.finish(), 1) << terminal.output();
  EXPECT_NE(
      terminal.output().find("kess: the two master passwords do not match"),
      std::string::npos)
      << terminal.output();
  EXPECT_EQ(terminal.output().find("answer"), std::string::npos)
      << "echoed: " << terminal.output();
  EXPECT_FALSE(file_exists(vault));
}

TEST(KessTerminalTest, AddAsksForTheEntryPasswordOnTheTerminal) {
  TempDir dir;
  std::string vault = dir.file("add.kess");
  write_text(dir.file("master"), "master\n");
  ASSERT_EQ(run_kess({"init", vault, "--password-file", dir.file("master")})
                .exit_code,
            0);
  Terminal terminal({"add", vault, "--title", "typed", "--password-file",
                     dir.file("master")});
  ASSERT_TRUE(terminal.started());
  ASSERT_TRUE(terminal.wait_for("Password for the entry: "))
      << terminal.output();
  terminal.type("entry secret\n");
  ASSERT_TRUE(terminal.wait_for("Repeat the entry password: "))
      << terminal.output();
  terminal.type("entry secret\n");
  EXPECT_EQ(terminal.finish(), 0) << terminal.output();
  EXPECT_EQ(terminal.output().find("entry secret"), std::string::npos)
      << "echoed: " << terminal.output();

  Outcome listed =
      run_kess({"ls", vault, "--json", "--password-file", dir.file("master")});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  std::string id = nlohmann::json::parse(listed.out).at(0).at("id");
  EXPECT_NE(terminal.output().find(id + "\r\n"), std::string::npos)
      << "add prints the new id: " << terminal.output();
  Outcome field = run_kess({"show", vault, id, "--field", "password",
                            "--password-file", dir.file("master")});
  EXPECT_EQ(field.out, "entry secret\n") << field.err;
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

}  // namespace
}  // namespace kess_test
