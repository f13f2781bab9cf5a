// kess clip against a real X server without a screen (Xvfb), with xclip as
// the clipboard tool, read back as any other program would.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kess_support.h"
#include "test_util.h"

// POSIX leaves this declaration to the program. Xvfb's constructor hands it to posix_spawn, so the
// server inherits the environment of the test.
extern char** environ;

namespace kess_test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kPassword[] = "entry on the clipboard";

// Returns the first executable match in PATH order, or "" when there is none or PATH is unset.
std::string on_path(const std::string& program) {
  const char* path = getenv("PATH");
  std::string folders = path == nullptr ? "" : path;
  size_t start = 0;
  // The bound includes the end of the string, where substr still gives an empty folder, so a
  // trailing colon or an empty PATH needs no case of its own.
  while (start <= folders.size()) {
    size_t colon = folders.find(':', start);
    // Without a further colon, npos minus start is still a huge count, and substr takes all that
    // remains.
    std::string folder = folders.substr(start, colon - start);
    std::string candidate = folder + "/" + program;
    if (!folder.empty() && access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string::npos) {
      break;
    }
    start = colon + 1;
  }
  return "";
}

// Xvfb on a display number it picks itself (-displayfd), stopped when the
// object ends; the X clients it served go with it.
class Xvfb {
 public:
  explicit Xvfb(const std::string& binary) {
    int fds[2];
    // Both ends close on exec, so the server keeps only the copy that dup2 makes as descriptor 3,
    // the number given to -displayfd. A failure here leaves display() empty, which SetUp checks.
    if (pipe2(fds, O_CLOEXEC) != 0) {
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {binary,      "-displayfd", "3",
                                     "-nolisten", "tcp",        "-screen",
                                     "0",         "320x240x24", "-noreset"};
    // These pointers reach into the strings of |args|, which must stay unchanged until the spawn
    // is done. posix_spawn needs the closing null pointer.
    std::vector<char*> argv;
    for (std::string& arg : args) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(),
                    environ) != 0) {
      // After a failed spawn the value of pid_ is unspecified. -1 makes the loop below and the
      // destructor pass it over.
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    // The write end must be closed here too, or a server that dies early would never show as end
    // of file and the loop would run to its deadline.
    close(fds[1]);
    std::string number;
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (pid_ > 0 && Clock::now() < deadline) {
      struct pollfd ready = {fds[0], POLLIN, 0};
      // The short poll brings the loop back to its deadline even when the server writes nothing.
      if (poll(&ready, 1, 200) <= 0) {
        continue;
      }
      char c = 0;
      // The number ends with a newline: "7\n" gives the display ":7". End of file or a read error
      // also ends the loop.
      if (read(fds[0], &c, 1) != 1 || c == '\n') {
        break;
      }
      number.push_back(c);
    }
    close(fds[0]);
    if (!number.empty()) {
      display_ = ":" + number;
    }
  }
  ~Xvfb() {
    // The guard matters: kill with -1 would signal every process the user may signal. waitpid then
    // reaps the server, so it is gone before the next test starts its own.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":N", or empty when the server did not start.
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// What the CLIPBOARD selection holds now, as xclip reads it ("" for none).
std::string clipboard() {
  // xclip finds the server through DISPLAY, which the fixture sets. The text is returned
  // untrimmed, so comparing it with kPassword also shows that the newline of the password file was
  // not copied.
  FILE* out = popen("xclip -selection clipboard -out 2>/dev/null", "r");
  if (out == nullptr) {
    return "<popen failed>";
  }
  std::string text;
  char buffer[256];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, out)) > 0) {
    text.append(buffer, n);
  }
  pclose(out);
  return text;
}

// Another program puts |text| on the clipboard.
void set_clipboard(const std::string& text) {
  // xclip stays in the background to serve the selection. With its output sent to /dev/null it
  // does not hold the streams of the test open.
  FILE* in = popen("xclip -selection clipboard -in >/dev/null 2>&1", "w");
  ASSERT_NE(in, nullptr);
  fwrite(text.data(), 1, text.size(), in);
  ASSERT_EQ(pclose(in), 0);
}

// Waits until |check| holds, up to |deadline|; whether it held.
template <typename Check>
bool wait_until(Clock::time_point deadline, Check check) {
  // The check comes before the clock, so it runs at least once even when the deadline has already
  // passed.
  while (!check()) {
    if (Clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Whether some process has |text| in its command line.
bool on_a_command_line(const std::string& text) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) {
    return false;
  }
  bool found = false;
  while (struct dirent* entry = readdir(proc)) {
    // Only the entries of /proc that start with a digit are processes.
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') {
      continue;
    }
    std::string path = std::string("/proc/") + entry->d_name + "/cmdline";
    FILE* file = fopen(path.c_str(), "r");
    // A process can end between the listing and this open, so a failure here only skips it.
    if (file == nullptr) {
      continue;
    }
    std::string line;
    char buffer[4096];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, file)) > 0) {
      line.append(buffer, n);
    }
    fclose(file);
    found = found || line.find(text) != std::string::npos;
  }
  closedir(proc);
  return found;
}

// The vault is made once, since kess clip only reads it, while each test gets an X server of its
// own and so starts with an empty clipboard.
class KessClipTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    write_text(dir_->file("master"), "master\n");
    write_text(dir_->file("entry"), std::string(kPassword) + "\n");
    write_text(dir_->file("pin"), "4711\n");
    ASSERT_EQ(
        run_kess({"init", vault(), "--password-file", master()}).exit_code, 0);
    // No url is given, and the test of the empty field relies on that.
    ASSERT_EQ(
        run_kess({"add", vault(), "--title", "mail", "--username",
                  "alice@example.com", "--entry-password-file",
                  dir_->file("entry"), "--notes", "line 1\nline 2", "--set",
                  "recovery=ABCD-1234", "--set-secret", "pin", "--secret-file",
                  dir_->file("pin"), "--password-file", master()})
            .exit_code,
        0);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    std::string binary = on_path("Xvfb");
    if (binary.empty()) {
      // The skip leaves SetUp before any server exists. TearDown still runs, and resetting the
      // empty optionals does nothing.
      GTEST_SKIP() << "no Xvfb on the PATH (Debian package xvfb)";
    }
    ASSERT_FALSE(on_path("xclip").empty()) << "no xclip (Debian package xclip)";
    xvfb_.emplace(binary);
    ASSERT_FALSE(xvfb_->display().empty()) << "Xvfb did not start";
    // DISPLAY leads both kess and the xclip of the helpers to this server. WAYLAND_DISPLAY is
    // cleared so that a Wayland session around the test has no say in the choice of the tool.
    display_.emplace("DISPLAY", xvfb_->display().c_str());
    wayland_.emplace("WAYLAND_DISPLAY", nullptr);
  }

  void TearDown() override {
    display_.reset();
    wayland_.reset();
    xvfb_.reset();
  }

  static std::string vault() { return dir_->file("clip.kess"); }
  static std::string master() { return dir_->file("master"); }

  // The vault goes before |args|, so a caller starts with the entry's title and adds the options
  // after it.
  static Outcome clip(std::vector<std::string> args) {
    args.insert(args.begin(), {"clip", vault()});
    args.push_back("--password-file");
    args.push_back(master());
    return run_kess(args);
  }

  static TempDir* dir_;
  std::optional<Xvfb> xvfb_;
  std::optional<ScopedEnv> display_;
  std::optional<ScopedEnv> wayland_;
};

TempDir* KessClipTest::dir_ = nullptr;

TEST_F(KessClipTest, CopiesThePasswordAndClearsItAfterTheTimeout) {
  // Taken before kess starts, so the limits below also cover the time that kess needs to open the
  // vault.
  auto start = Clock::now();
  Outcome run = clip({"mail", "--timeout", "3"});
  // kess returns at once: run_kess waits for the end of its output, which
  // the clearing process must not keep open.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "");
  // The limit of 2.5 seconds lies before the 3 second timeout, so the password has to be seen
  // before it is cleared.
  EXPECT_TRUE(wait_until(start + std::chrono::milliseconds(2500), [] {
    return clipboard() == kPassword;
  })) << clipboard();
  // Asked while the clearing process still waits and xclip still serves the text, so a password
  // passed to either as an argument would show.
  EXPECT_FALSE(on_a_command_line(kPassword));

  EXPECT_TRUE(wait_until(start + std::chrono::seconds(10),
                         [] { return clipboard() != kPassword; }));
  // The copy happens after |start|, so a clipboard cleared after the full timeout cannot be seen
  // empty before 3 seconds have passed.
  EXPECT_GE(Clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(clipboard(), "");
}

TEST_F(KessClipTest, LeavesAClipboardThatSomeoneChangedMeanwhile) {
  auto start = Clock::now();
  Outcome run = clip({"mail", "--timeout", "2"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  ASSERT_TRUE(wait_until(start + std::chrono::seconds(2), [] {
    return clipboard() == kPassword;
  })) << clipboard();
  set_clipboard("copied by someone else");
  // Two seconds past the timeout, the clearing process has had its turn. Had it cleared without
  // comparing, the clipboard would be empty now.
  std::this_thread::sleep_until(start + std::chrono::seconds(4));
  EXPECT_EQ(clipboard(), "copied by someone else");
}

TEST_F(KessClipTest, CopiesTheChosenFieldAndTimeoutZeroKeepsIt) {
  auto start = Clock::now();
  Outcome run = clip({"mail", "--field", "username", "--timeout", "0"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  ASSERT_TRUE(wait_until(start + std::chrono::seconds(2), [] {
    return clipboard() == "alice@example.com";
  })) << clipboard();
  // A timeout of 0 taken as "clear at once" would have emptied the clipboard by now.
  std::this_thread::sleep_until(start + std::chrono::milliseconds(2500));
  EXPECT_EQ(clipboard(), "alice@example.com");

  // An empty field is refused, and the clipboard is left alone.
  Outcome empty = clip({"mail", "--field", "url"});
  EXPECT_EQ(empty.exit_code, 1);
  EXPECT_NE(empty.err.find("the url of \"mail\" is empty; nothing copied"),
            std::string::npos)
      << empty.err;
  EXPECT_EQ(clipboard(), "alice@example.com");
}

// The notes and every custom field, secret or not, can be copied too.
TEST_F(KessClipTest, CopiesTheNotesAndCustomFields) {
  const std::pair<const char*, const char*> fields[] = {
      {"notes", "line 1\nline 2"},
      {"recovery", "ABCD-1234"},
      {"pin", "4711"},
  };
  for (const auto& field : fields) {
    const std::string name = field.first;
    const std::string value = field.second;
    SCOPED_TRACE(name);
    auto start = Clock::now();
    // With timeout 0 no clearing is pending from one round that could wipe the value of the next.
    Outcome run = clip({"mail", "--field", name, "--timeout", "0"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(wait_until(start + std::chrono::seconds(2), [&] {
      return clipboard() == value;
    })) << clipboard();
  }
  Outcome missing = clip({"mail", "--field", "nope"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("\"mail\" has no field named nope; nothing "
                             "copied"),
            std::string::npos)
      << missing.err;
  // pin was the last field of the loop, and the refused copy must leave its value in place.
  EXPECT_EQ(clipboard(), "4711");
}

// A clipboard tool that hangs: |hang_on| is "" for every use, or the
// option of the one use that hangs ("-out": reading the clipboard back).
// The other uses read their input and succeed. A hanging use leaves a
// child of its own asleep, to show that the whole group is killed.
class KessClipHangTest : public ::testing::Test {
 protected:
  // No X server is needed here, because the tool is a script that touches no display. It gets a
  // folder of its own, which clip puts on the PATH.
  void SetUp() override {
    write_text(dir_.file("master"), "master\n");
    write_text(dir_.file("entry"), std::string(kPassword) + "\n");
    ASSERT_EQ(
        run_kess({"init", vault(), "--password-file", dir_.file("master")})
            .exit_code,
        0);
    ASSERT_EQ(
        run_kess({"add", vault(), "--title", "mail", "--entry-password-file",
                  dir_.file("entry"), "--password-file", dir_.file("master")})
            .exit_code,
        0);
    ASSERT_EQ(mkdir(dir_.file("bin").c_str(), 0700), 0);
  }

  // The script matches its arguments against *|hang_on|*: "" matches any use, "-out" only the one
  // that reads back. As exit follows sleep, the shell stays as the parent of the sleep, which
  // makes two processes to kill. cat drains the input, so that kess can write it all.
  void fake_xclip(const std::string& hang_on) {
    std::string tool = dir_.file("bin/xclip");
    write_text(tool,
               "#!/bin/sh\n"
               "case \"$*\" in *" +
                   hang_on + "*) sleep " + kSleep +
                   "; exit 0 ;; esac\n"
                   "cat >/dev/null\n");
    ASSERT_EQ(chmod(tool.c_str(), 0700), 0);
  }

  Outcome clip(const std::string& timeout) {
    ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
    ScopedEnv display("DISPLAY", ":99");
    // The fake xclip comes before any real one, and the system folders stay for the sleep and cat
    // that it calls.
    std::string path = dir_.file("bin") + ":/usr/bin:/bin";
    ScopedEnv search("PATH", path.c_str());
    return run_kess({"clip", vault(), "mail", "--timeout", timeout,
                     "--password-file", dir_.file("master")});
  }

  // Whether a process of this test is still there: the fake tool, its
  // sleeping child, or a kess (the clearing process has kess's command
  // line).
  bool any_left() const {
    return on_a_command_line(dir_.file("bin/xclip")) ||
           on_a_command_line(std::string("sleep ") + kSleep) ||
           on_a_command_line(vault());
  }

  std::string vault() const { return dir_.file("clip.kess"); }

  // In seconds this is about 100 days, so a tool that hangs does not end by itself within a test.
  static constexpr const char* kSleep = "8642097";
  TempDir dir_;
};

TEST_F(KessClipHangTest, ACopyThatNeverEndsIsKilledAndFailsWithCode12) {
  fake_xclip("");
  auto start = Clock::now();
  Outcome run = clip("0");
  // Timeout 0 asks for no clearing, so the limit that ends the hanging copy has to be one that
  // kess sets itself.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(8));
  EXPECT_EQ(run.exit_code, 12) << run.err;
  EXPECT_NE(run.err.find("xclip could not set the clipboard"),
            std::string::npos)
      << run.err;
  EXPECT_TRUE(wait_until(Clock::now() + std::chrono::seconds(1),
                         [this] { return !any_left(); }));
}

TEST_F(KessClipHangTest, AReadBackThatNeverEndsStillEndsTheClearingProcess) {
  fake_xclip("-out");
  auto start = Clock::now();
  Outcome run = clip("1");
  // The copy itself succeeds, so kess returns 0. The hang comes a second later, in the process
  // left behind to clear the clipboard.
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // The timeout, the bounded read-back and the clearing, and a margin.
  EXPECT_TRUE(wait_until(start + std::chrono::seconds(12),
                         [this] { return !any_left(); }));
}

// No display, or no tool, fails before the password is read.
TEST(KessClipWithoutDisplayTest, NoDisplayOrNoToolIsRefusedWithItsOwnCode) {
  ScopedEnv no_wayland("WAYLAND_DISPLAY", nullptr);
  {
    ScopedEnv no_display("DISPLAY", nullptr);
    // Neither the vault nor a password file exists, so code 12 with this message shows that the
    // display is checked first.
    Outcome run = run_kess({"clip", "/nonexistent.kess", "mail"});
    EXPECT_EQ(run.exit_code, 12);
    EXPECT_NE(run.err.find("no display to copy to"), std::string::npos)
        << run.err;
  }
  // With a display named, the first refusal no longer applies and the search for a tool is
  // reached.
  ScopedEnv display("DISPLAY", ":99");
  ScopedEnv path("PATH", "/nonexistent:relative/bin");
  Outcome run = run_kess({"clip", "/nonexistent.kess", "mail"});
  EXPECT_EQ(run.exit_code, 12);
  EXPECT_NE(
      run.err.find("no clipboard tool on the PATH: install xclip or xsel"),
      std::string::npos)
      << run.err;
}

}  // namespace
}  // namespace kess_test
