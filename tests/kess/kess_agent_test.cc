// kess's agent through the real binary: kess unlock hands a vault to an
// agent, and every command on it then runs without a master password while
// keeping what writers guarantee; the socket folder and the peers are
// checked; lock, the timers and signals wipe what the agent held.
//
// Every test points KESS_AGENT_SOCK into its own folder, so that no real
// agent is ever reached, and stops every agent it started.
#include "kessarin.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kess_support.h"
#include "test_util.h"

extern char** environ;

namespace kess_test {
namespace {

constexpr char kPassword[] = "agent-master-7b2e91";
constexpr int kExitUsage = 1;
constexpr int kExitIo = 3;
constexpr int kExitBusy = 9;
constexpr int kExitDuplicate = 5;

using Clock = std::chrono::steady_clock;

// Whether |pid| is a process that has not ended (a zombie has).
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)),
                   std::istreambuf_iterator<char>());
  size_t paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() &&
         text[paren + 2] != 'Z';
}

// Polls |done| every 50 ms for at most |seconds|.
bool wait_until(const std::function<bool()>& done, double seconds) {
  auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (Clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

std::multiset<std::string> titles_in(const std::string& path,
                                     const char* password = kPassword) {
  return titles_in_file(path, password);
}

// Whether the readable memory of |pid| holds |needle| anywhere. Root reads
// it through /proc/PID/mem even though the agent is not dumpable.
bool memory_holds(pid_t pid, const std::string& needle) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  int mem = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY);
  EXPECT_GE(mem, 0) << strerror(errno);
  if (mem < 0) {
    return false;
  }
  std::string line;
  std::vector<char> chunk(1 << 20);
  bool found = false;
  while (!found && std::getline(maps, line)) {
    unsigned long start = 0;
    unsigned long end = 0;
    char perms[5] = {};
    if (sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms) != 3 ||
        perms[0] != 'r' || line.find("[vvar") != std::string::npos ||
        end - start > (1ul << 30)) {
      // Past a gigabyte it is a sanitizer's shadow, not the agent's data.
      continue;
    }
    std::string carried;  // the end of the chunk before, for a match across
    for (unsigned long at = start; at < end && !found; at += chunk.size()) {
      size_t want = std::min<unsigned long>(chunk.size(), end - at);
      ssize_t got = pread(mem, chunk.data(), want, static_cast<off_t>(at));
      if (got <= 0) {
        break;
      }
      std::string_view view(chunk.data(), static_cast<size_t>(got));
      found =
          view.find(needle) != std::string_view::npos ||
          (carried + std::string(view.substr(0, needle.size()))).find(needle) !=
              std::string::npos;
      carried = std::string(view.substr(
          view.size() > needle.size() ? view.size() - needle.size() : 0));
    }
  }
  close(mem);
  return found;
}

// A raw client of the agent's socket, for what kess itself never sends.
class RawClient {
 public:
  explicit RawClient(const std::string& path)
      : fd_(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address),
                         sizeof address) == 0;
    timeval bound{20, 0};  // over the agent's own bound on a connection
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  }
  ~RawClient() { close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  bool connected() const { return connected_; }
  // Whether all of |bytes| went; an agent that has closed the connection
  // makes it fail with EPIPE, never with SIGPIPE.
  bool send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // The payload of the next message the agent sends; "" when none comes
  // whole within the bound.
  std::string receive() {
    unsigned char prefix[4];
    if (!read_all(prefix, sizeof prefix)) {
      return "";
    }
    size_t size = prefix[0] | (prefix[1] << 8) | (prefix[2] << 16) |
                  (static_cast<size_t>(prefix[3]) << 24);
    std::string payload(size, '\0');
    return read_all(payload.data(), size) ? payload : "";
  }
  // Everything the agent sends until it closes: -1 when it neither sends
  // nor closes within the bound.
  ssize_t received_until_closed() {
    ssize_t total = 0;
    char buffer[4096];
    for (;;) {
      ssize_t got = read(fd_, buffer, sizeof buffer);
      if (got == 0 || (got < 0 && errno == ECONNRESET)) {
        return total;
      }
      if (got < 0) {
        return errno == EINTR ? total : -1;
      }
      total += got;
    }
  }

 private:
  bool read_all(void* into, size_t size) {
    auto* at = static_cast<char*>(into);
    while (size > 0) {
      ssize_t got = read(fd_, at, size);
      if (got <= 0) {
        return false;
      }
      at += got;
      size -= static_cast<size_t>(got);
    }
    return true;
  }

  int fd_;
  bool connected_ = false;
};

// A message as the agent reads one: its length, little-endian, then it.
std::string framed(const std::string& payload) {
  std::string message(4, '\0');
  for (int i = 0; i < 4; ++i) {
    message[static_cast<size_t>(i)] =
        static_cast<char>((payload.size() >> (8 * i)) & 0xff);
  }
  return message + payload;
}

class KessAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(socket_folder().c_str(), 0700), 0);
    setenv("KESS_AGENT_SOCK", socket().c_str(), 1);
    unsetenv("KESS_NO_AGENT");
    write_text(master(), std::string(kPassword) + "\n");
    write_text(dir_.file("entry"), "entry-secret-4f1c9a\n");
    write_text(dir_.file("new-master"), "the new master password\n");
    ASSERT_EQ(
        run_kess({"init", vault(), "--password-file", master()}).exit_code, 0);
    Outcome add =
        run_kess({"add", vault(), "--title", "mail", "--password-file",
                  master(), "--entry-password-file", dir_.file("entry")});
    ASSERT_EQ(add.exit_code, 0) << add.err;
  }

  void TearDown() override {
    pid_t pid = agent_pid();
    (void)run_kess({"lock"});
    for (pid_t started : {pid, foreground_}) {
      if (started > 0 && !wait_until([&] { return !alive(started); }, 10)) {
        kill(started, SIGKILL);
      }
    }
    if (foreground_ > 0) {
      int status = 0;
      waitpid(foreground_, &status, 0);
    }
  }

  std::string socket_folder() const { return dir_.file("run"); }
  std::string socket() const { return socket_folder() + "/agent.sock"; }
  std::string vault() const { return dir_.file("vault.kess"); }
  std::string master() const { return dir_.file("master"); }
  std::string agent_log() const {
    return read_text(socket_folder() + "/agent.log");
  }

  Outcome unlock(const std::string& path,
                 const std::vector<std::string>& extra = {},
                 const std::string& password_file = "") {
    std::vector<std::string> args = {
        "unlock", path, "--password-file",
        password_file.empty() ? master() : password_file};
    args.insert(args.end(), extra.begin(), extra.end());
    if (extra.empty()) {
      // Should the test die before it locks, its agent goes soon after.
      args.insert(args.end(), {"--timeout", "2m"});
    }
    return run_kess(args);
  }

  // The agent's process from kess status, or 0 when none answers.
  pid_t agent_pid() const {
    Outcome status = run_kess({"status"});
    size_t at = status.out.find("agent: process ");
    if (at == std::string::npos) {
      return 0;
    }
    return static_cast<pid_t>(std::stol(status.out.substr(at + 15)));
  }

  // kess add through whichever way the vault is reached; no master
  // password is given.
  Outcome add(const std::string& title,
              const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> args = {"add",
                                     vault(),
                                     "--title",
                                     title,
                                     "--entry-password-file",
                                     dir_.file("entry"),
                                     "--wait",
                                     "120"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_kess(args);
  }

  // `kess agent` in the foreground, its standard error into |log|.
  pid_t start_foreground(const std::string& log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    KessArgv argv({"agent"});
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, argv.get()[0], &actions, nullptr, argv.get(),
                          environ),
              0);
    posix_spawn_file_actions_destroy(&actions);
    foreground_ = pid;
    return pid;
  }

  // A second vault, "other.kess", under |password| (kept in "other-master").
  std::string other_vault(const std::string& password) const {
    std::string other = dir_.file("other.kess");
    write_text(dir_.file("other-master"), password + "\n");
    Outcome made =
        run_kess({"init", other, "--password-file", dir_.file("other-master")});
    EXPECT_EQ(made.exit_code, 0) << made.err;
    return other;
  }

  // The exit status of the foreground agent once it ends, within |seconds|
  // (-1: it did not, and was killed).
  int wait_foreground(double seconds) {
    int status = 0;
    pid_t pid = foreground_;
    bool ended = wait_until(
        [&] { return waitpid(pid, &status, WNOHANG) == pid; }, seconds);
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    foreground_ = 0;
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  TempDir dir_;
  pid_t foreground_ = 0;
};

TEST_F(KessAgentTest, AfterUnlockCommandsNeedNoMasterPassword) {
  // Without the agent, a command with no password source and no terminal
  // is refused: that is the prompt the agent saves.
  Outcome before = run_kess({"show", vault(), "mail", "--reveal"});
  ASSERT_EQ(before.exit_code, kExitUsage) << before.err;

  Outcome unlocked = unlock(vault());
  ASSERT_EQ(unlocked.exit_code, 0) << unlocked.err;
  Outcome shown = run_kess({"show", vault(), "mail", "--reveal"});
  EXPECT_EQ(shown.exit_code, 0) << shown.err;
  EXPECT_NE(shown.out.find("entry-secret-4f1c9a"), std::string::npos)
      << shown.out;
  Outcome added = add("bank");
  EXPECT_EQ(added.exit_code, 0) << added.err;
  Outcome listed = run_kess({"ls", vault()});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_NE(listed.out.find("bank"), std::string::npos) << listed.out;
  EXPECT_EQ(titles_in(vault()), (std::multiset<std::string>{"mail", "bank"}));
  // What goes through the agent reads as what goes without it.
  Outcome direct =
      run_kess({"ls", vault(), "--no-agent", "--password-file", master()});
  EXPECT_EQ(direct.out, listed.out);

  // --no-agent and KESS_NO_AGENT=1 take the prompt path.
  EXPECT_EQ(run_kess({"ls", vault(), "--no-agent"}).exit_code, kExitUsage);
  setenv("KESS_NO_AGENT", "1", 1);
  EXPECT_EQ(run_kess({"ls", vault()}).exit_code, kExitUsage);
  unsetenv("KESS_NO_AGENT");

  // The status names the vault and its time, and never a secret.
  Outcome status = run_kess({"agent", "--status"});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_NE(status.out.find(vault()), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("locked in"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("memory:"), std::string::npos) << status.out;
  EXPECT_EQ(status.out.find(kPassword), std::string::npos);
  EXPECT_NE(run_kess({"status"}).out.find(vault()), std::string::npos);
}

TEST_F(KessAgentTest, DurationsAreCheckedBeforeAnyPrompt) {
  for (const char* bad : {"15", "0s", "m", "1.5h", "-3m", "9999999h", "1d"}) {
    SCOPED_TRACE(bad);
    Outcome run = unlock(vault(), {"--timeout", bad});
    EXPECT_EQ(run.exit_code, kExitUsage) << run.err;
    EXPECT_NE(run.err.find("duration"), std::string::npos) << run.err;
  }
  EXPECT_EQ(agent_pid(), 0);
}

TEST_F(KessAgentTest, ASocketFolderOthersCouldReachIsRefused) {
  struct Case {
    const char* name;
    std::function<bool()> spoil;  // false: cannot be set up here
    const char* says;
  };
  std::string folder = socket_folder();
  std::string elsewhere = dir_.file("elsewhere");
  const std::vector<Case> cases = {
      {"group and others may enter",
       [&] { return chmod(folder.c_str(), 0755) == 0; }, "lets others in"},
      {"a symbolic link",
       [&] {
         return rmdir(folder.c_str()) == 0 &&
                mkdir(elsewhere.c_str(), 0700) == 0 &&
                symlink(elsewhere.c_str(), folder.c_str()) == 0;
       },
       "symbolic link"},
      {"another user's",
       [&] {
         return getuid() == 0 && chown(folder.c_str(), 65534, 65534) == 0;
       },
       "belongs to user 65534"},
      {"not a folder",
       [&] {
         if (rmdir(folder.c_str()) != 0) {
           return false;
         }
         write_text(folder, "x");
         return true;
       },
       "not a folder"},
  };
  const std::vector<uint8_t> bytes = read_file(vault());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a sound folder.
    unlink(folder.c_str());
    rmdir(folder.c_str());
    rmdir(elsewhere.c_str());
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    if (!c.spoil()) {
      continue;  // another user's folder needs root
    }
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"unlock", vault(), "--password-file",
                                   master()},
          std::vector<std::string>{"ls", vault(), "--password-file",
                                   master()}}) {
      Outcome run = run_kess(args);
      EXPECT_EQ(run.exit_code, kExitIo) << args[0] << ": " << run.err;
      EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    }
    EXPECT_FALSE(file_exists(elsewhere + "/agent.sock"));
    // --no-agent never looks at the folder.
    EXPECT_EQ(
        run_kess({"ls", vault(), "--no-agent", "--password-file", master()})
            .exit_code,
        0);
    EXPECT_EQ(read_file(vault()), bytes);
  }
  unlink(folder.c_str());
  rmdir(folder.c_str());
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
}

TEST_F(KessAgentTest, APeerOfAnotherUserLearnsNothing) {
  if (getuid() != 0) {
    GTEST_SKIP() << "only root can connect as another user";
  }
  ASSERT_EQ(unlock(vault()).exit_code, 0);
  // The folder is opened for the test only, so that the other user's
  // connect reaches the agent's own check.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0711), 0);
  ASSERT_EQ(chmod(socket_folder().c_str(), 0711), 0);
  ASSERT_EQ(chmod(socket().c_str(), 0777), 0);
  std::string status_request = framed(std::string(1, '\x01'));
  std::string listing_request = framed(std::string(1, '\x11'));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) {
      _exit(10);
    }
    // A folder above the test's that the other user cannot pass (a chroot
    // whose root is the owner's alone) keeps the connect from reaching the
    // agent at all, which tests nothing here.
    if (access(socket().c_str(), W_OK) != 0) {
      _exit(13);
    }
    RawClient client(socket());
    if (!client.connected()) {
      _exit(11);
    }
    // The agent may close before the requests are all sent: then too it
    // told nothing.
    (void)client.send(status_request + listing_request);
    _exit(client.received_until_closed() == 0 ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 13) {
    ASSERT_EQ(chmod(socket_folder().c_str(), 0700), 0);
    GTEST_SKIP() << "user 65534 cannot reach " << socket()
                 << " through the folders above the test's";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no setuid, 11: no connect, "
                                       "12: the agent answered";
  ASSERT_EQ(chmod(socket_folder().c_str(), 0700), 0);
  EXPECT_NE(agent_log().find("refused a connection from user 65534"),
            std::string::npos)
      << agent_log();
  // The owner is served as before.
  EXPECT_EQ(run_kess({"show", vault(), "mail"}).exit_code, 0);
}

TEST_F(KessAgentTest, AMalformedMessageDropsOnlyItsConnection) {
  ASSERT_EQ(unlock(vault()).exit_code, 0);
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"longer than any request", std::string("\xff\xff\xff\x7f", 4)},
      {"an unknown operation", framed("\x7f")},
      {"bytes after a status request", framed(std::string("\x01\x00", 2))},
      {"a relative path", framed(std::string("\x04\x05\x00\x00\x00v.kes", 10))},
      {"a field longer than its message",
       framed(std::string("\x04\xff\x00\x00\x00/", 6))},
      {"an operation before attach", framed("\x0a")},
      {"cut short, then closed", std::string("\x10\x00\x00\x00\x01", 5)},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    {
      RawClient client(socket());
      ASSERT_TRUE(client.connected());
      ASSERT_TRUE(client.send(bytes));
      if (std::string(name) == "cut short, then closed") {
        continue;  // closed here, as the destructor does
      }
      EXPECT_EQ(client.received_until_closed(), 0);
    }
    Outcome shown = run_kess({"show", vault(), "mail"});
    EXPECT_EQ(shown.exit_code, 0) << shown.err;
  }
  EXPECT_NE(agent_log().find("malformed"), std::string::npos) << agent_log();
}

TEST_F(KessAgentTest, TheAgentCountsTheRecordsOfItsVaultAsTheyChange) {
  ASSERT_EQ(
      add("second", {"--no-agent", "--password-file", master()}).exit_code, 0);
  ASSERT_EQ(unlock(vault()).exit_code, 0);
  char* real = realpath(vault().c_str(), nullptr);
  ASSERT_NE(real, nullptr);
  std::string path(real);
  free(real);
  // How many records the agent counts, asked as kess asks it: attach, then
  // the count, with no record sent.
  auto counted = [&]() -> long {
    RawClient client(socket());
    std::string attach =
        std::string("\x04", 1) + framed(path).substr(0, 4) + path;
    if (!client.send(framed(attach)) ||
        client.receive() != std::string("\x00\x01", 2) ||
        !client.send(framed("\x15"))) {
      return -1;
    }
    std::string reply = client.receive();
    if (reply.size() != 5 || reply[0] != '\0') {
      return -1;
    }
    long count = 0;
    for (int i = 4; i > 0; --i) {
      count = count * 256 + static_cast<unsigned char>(reply[i]);
    }
    return count;
  };
  EXPECT_EQ(counted(), 2);
  // Each change the agent takes, and one it reads from the file: a purge
  // moves the last record into the slot it frees, the trash keeps its
  // records. The titles it keeps follow them: after each change, every
  // live title is refused as without the agent, and a title freed by a
  // purge or the trash is taken again.
  struct Change {
    std::vector<std::string> args;
    long count;
    std::vector<std::string> live;
  };
  const std::vector<Change> changes = {
      {{"add", vault(), "--title", "third", "--generate"},
       3,
       {"mail", "second", "third"}},
      {{"rm", vault(), "mail", "--purge", "--yes"}, 2, {"second", "third"}},
      {{"rm", vault(), "second", "--yes"}, 2, {"third"}},
      {{"add", vault(), "--title", "mail", "--generate"}, 3, {"third", "mail"}},
      {{"add", vault(), "--title", "second", "--generate"},
       4,
       {"third", "mail", "second"}},
      {{"add", vault(), "--title", "elsewhere", "--generate", "--no-agent",
        "--password-file", master()},
       5,
       {"third", "mail", "second", "elsewhere"}},
      {{"rm", vault(), "second", "--trash", "--purge", "--yes"},
       4,
       {"third", "mail", "second", "elsewhere"}},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.args[0] + " " + change.args[2]);
    Outcome changed = run_kess(change.args);
    ASSERT_EQ(changed.exit_code, 0) << changed.err;
    EXPECT_EQ(counted(), change.count);
    for (const std::string& title : change.live) {
      std::vector<std::string> args = {"add", vault(), "--title", title,
                                       "--generate"};
      std::string before = read_text(vault());
      Outcome through = run_kess(args);
      EXPECT_EQ(read_text(vault()), before);
      args.insert(args.end(), {"--no-agent", "--password-file", master()});
      Outcome direct = run_kess(args);
      EXPECT_EQ(through.exit_code, kExitDuplicate) << title << through.err;
      EXPECT_EQ(through.err, direct.err) << title;
    }
  }
}

TEST_F(KessAgentTest, ASilentClientIsDroppedAndTheNextOneServed) {
  ASSERT_EQ(unlock(vault()).exit_code, 0);
  RawClient silent(socket());
  ASSERT_TRUE(silent.connected());
  auto start = Clock::now();
  Outcome shown = run_kess({"show", vault(), "mail"});
  EXPECT_EQ(shown.exit_code, 0) << shown.err;
  // The agent waits 10 seconds for a request, then serves the next.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(60));
  EXPECT_EQ(silent.received_until_closed(), 0);
  EXPECT_NE(agent_log().find("no whole request within 10 seconds"),
            std::string::npos)
      << agent_log();
}

TEST_F(KessAgentTest, TheTimersLockTheVault) {
  struct Case {
    std::vector<std::string> limits;
    bool keep_using;  // the absolute limit holds however busy the vault is
  };
  for (const Case& c : {Case{{"--timeout", "2s"}, false},
                        Case{{"--timeout", "1h", "--max", "3s"}, true}}) {
    SCOPED_TRACE(c.limits[1]);
    auto start = Clock::now();
    ASSERT_EQ(unlock(vault(), c.limits).exit_code, 0);
    EXPECT_EQ(run_kess({"show", vault(), "mail"}).exit_code, 0);
    bool locked = wait_until(
        [&] {
          if (c.keep_using) {
            return run_kess({"show", vault(), "mail"}).exit_code != 0;
          }
          return agent_pid() == 0;
        },
        30);
    EXPECT_TRUE(locked);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1900));
    // With nothing left unlocked the agent is gone, and its socket too.
    EXPECT_TRUE(wait_until([&] { return !file_exists(socket()); }, 10));
    EXPECT_EQ(run_kess({"show", vault(), "mail"}).exit_code, kExitUsage);
  }
}

TEST_F(KessAgentTest, LockWipesThePasswordsFromTheAgentsMemory) {
  if (getuid() != 0) {
    GTEST_SKIP() << "reading the agent's memory needs root";
  }
  // A second vault keeps the agent running after the first is locked.
  std::string other = other_vault("other-master-0c55");
  ASSERT_EQ(unlock(vault()).exit_code, 0);
  ASSERT_EQ(unlock(other, {}, dir_.file("other-master")).exit_code, 0);
  Outcome shown = run_kess({"show", vault(), "mail", "--reveal"});
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  pid_t pid = agent_pid();
  ASSERT_GT(pid, 0);
  // While unlocked both are there: the search can find them.
  EXPECT_TRUE(memory_holds(pid, kPassword));
  EXPECT_TRUE(memory_holds(pid, "entry-secret-4f1c9a"));

  Outcome locked = run_kess({"lock", vault()});
  ASSERT_EQ(locked.exit_code, 0) << locked.err;
  ASSERT_TRUE(alive(pid));
  EXPECT_FALSE(memory_holds(pid, kPassword));
  EXPECT_FALSE(memory_holds(pid, "entry-secret-4f1c9a"));
  EXPECT_TRUE(memory_holds(pid, "other-master-0c55"));
}

TEST_F(KessAgentTest, SignalsAndAKilledAgent) {
  // SIGTERM: everything wiped, the socket removed.
  ASSERT_EQ(unlock(vault()).exit_code, 0);
  pid_t pid = agent_pid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_TRUE(wait_until([&] { return !alive(pid); }, 10));
  EXPECT_FALSE(file_exists(socket()));

  // SIGKILL leaves its socket behind: the next command says the agent is
  // gone and asks for the password, and the next unlock replaces it.
  ASSERT_EQ(unlock(vault()).exit_code, 0);
  pid = agent_pid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] { return !alive(pid); }, 10));
  ASSERT_TRUE(file_exists(socket()));
  Outcome prompted =
      run_kess({"show", vault(), "mail", "--password-file", master()});
  EXPECT_EQ(prompted.exit_code, 0) << prompted.err;
  EXPECT_NE(prompted.err.find("the agent is gone"), std::string::npos)
      << prompted.err;
  EXPECT_EQ(run_kess({"show", vault(), "mail"}).exit_code, kExitUsage);
  Outcome again = unlock(vault());
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(run_kess({"show", vault(), "mail"}).exit_code, 0);
}

TEST_F(KessAgentTest, ASecondAgentRefusesAndNamesTheRunningOne) {
  ASSERT_EQ(unlock(vault()).exit_code, 0);
  pid_t running = agent_pid();
  ASSERT_GT(running, 0);
  std::string log = dir_.file("second.log");
  start_foreground(log);
  EXPECT_EQ(wait_foreground(15), kExitBusy);
  EXPECT_NE(read_text(log).find("process " + std::to_string(running)),
            std::string::npos)
      << read_text(log);
  EXPECT_EQ(run_kess({"show", vault(), "mail"}).exit_code, 0);
}

TEST_F(KessAgentTest, AVaultReplacedUnderneathIsReadAgain) {
  ASSERT_EQ(unlock(vault()).exit_code, 0);
  // A writer without the agent changes the file.
  Outcome direct = add("written without the agent",
                       {"--no-agent", "--password-file", master()});
  ASSERT_EQ(direct.exit_code, 0) << direct.err;
  Outcome listed = run_kess({"ls", vault()});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_NE(listed.out.find("written without the agent"), std::string::npos)
      << listed.out;
  EXPECT_NE(agent_log().find("again: another program saved it"),
            std::string::npos)
      << agent_log();

  // passwd elsewhere: the password the agent holds opens the file no more,
  // so it locks the vault and the command says so and asks.
  Outcome passwd =
      run_kess({"passwd", vault(), "--no-agent", "--password-file", master(),
                "--new-password-file", dir_.file("new-master")});
  ASSERT_EQ(passwd.exit_code, 0) << passwd.err;
  Outcome asked = run_kess({"ls", vault()});
  EXPECT_EQ(asked.exit_code, kExitUsage) << asked.err;
  EXPECT_NE(asked.err.find("its master password was changed"),
            std::string::npos)
      << asked.err;
  EXPECT_TRUE(wait_until([&] { return agent_pid() == 0; }, 10));
  EXPECT_EQ(
      run_kess({"ls", vault(), "--password-file", dir_.file("new-master")})
          .exit_code,
      0);
}

TEST_F(KessAgentTest, ListingsThroughTheAgentFollowEveryChange) {
  // Titles that the table cuts, escapes or shows wider than their bytes,
  // beside plain ones.
  for (const char* title :
       {"first", "second", "third", "a title of forty-one characters, cut...",
        "\x1b[31mred\x1b[0m and a tab\t",
        "\xe6\x97\xa5\xe6\x9c\xac "
        "\xe6\x97\xa5\xe6\x9c\xac "
        "\xe6\x97\xa5\xe6\x9c\xac "
        "wide characters and more of them",
        "\xff not UTF-8"}) {
    ASSERT_EQ(add(title, {"--no-agent", "--password-file", master()}).exit_code,
              0);
  }
  ASSERT_EQ(unlock(vault()).exit_code, 0);
  // Each change lands in the agent's kept listing, which must then read as
  // a listing of the file does.
  const std::vector<std::vector<std::string>> changes = {
      {"add", vault(), "--title", "fourth", "--generate", "--tag", "work"},
      {"edit", vault(), "second", "--title", "second, renamed"},
      {"rm", vault(), "first", "--purge", "--yes"},
      {"rm", vault(), "third", "--yes"},
      {"restore", vault(), "third"},
      {"edit", vault(), "fourth", "--tag", "home"},
  };
  ASSERT_EQ(run_kess({"ls", vault()}).exit_code, 0);  // kept from here on
  for (const std::vector<std::string>& change : changes) {
    SCOPED_TRACE(change[0] + " " + change[2]);
    Outcome changed = run_kess(change);
    ASSERT_EQ(changed.exit_code, 0) << changed.err;
    const std::vector<std::vector<std::string>> listings = {
        {"ls", vault()},
        {"ls", vault(), "--all"},
        {"ls", vault(), "--trash"},
        {"ls", vault(), "--tag", "work"},
        {"ls", vault(), "--json"},
        {"ls", vault(), "--trash", "--json"},
        {"ls", vault(), "--all", "--json"},
        {"search", vault(), "ir", "--all"},
        {"search", vault(), "wide", "--json"},
    };
    for (std::vector<std::string> listing : listings) {
      SCOPED_TRACE(listing[0] + " " + listing.back());
      Outcome through = run_kess(listing);
      listing.insert(listing.end(),
                     {"--no-agent", "--password-file", master()});
      Outcome direct = run_kess(listing);
      EXPECT_EQ(through.exit_code, direct.exit_code) << through.err;
      EXPECT_EQ(through.out, direct.out);
      EXPECT_EQ(through.err, direct.err);
    }
  }
}

TEST_F(KessAgentTest, LookupsByTitleThroughTheAgentFollowEveryChange) {
  for (const char* title : {"first", "second", "twin", "twin"}) {
    ASSERT_EQ(add(title, {"--no-agent", "--password-file", master(),
                          "--allow-duplicate"})
                  .exit_code,
              0);
  }
  ASSERT_EQ(unlock(vault()).exit_code, 0);
  // The agent keeps what it looks titles up in across requests: after each
  // change, every title (gone, new, shared, in the trash) must be found or
  // refused exactly as a lookup in the file is.
  const std::vector<std::vector<std::string>> changes = {
      {"ls", vault()},
      {"add", vault(), "--title", "fresh", "--generate"},
      {"edit", vault(), "second", "--title", "renamed"},
      {"rm", vault(), "first", "--yes"},
      {"restore", vault(), "first"},
      {"rm", vault(), "fresh", "--purge", "--yes"},
      {"add", vault(), "--title", "from elsewhere", "--generate", "--no-agent",
       "--password-file", master()},
      {"rm", vault(), "renamed", "--yes"},
  };
  for (const std::vector<std::string>& change : changes) {
    SCOPED_TRACE(change[0] + " " + change.back());
    Outcome changed = run_kess(change);
    ASSERT_EQ(changed.exit_code, 0) << changed.err;
    for (const char* title : {"first", "second", "renamed", "fresh", "twin",
                              "from elsewhere", "fir"}) {
      for (bool trash : {false, true}) {
        SCOPED_TRACE(std::string(title) + (trash ? " --trash" : ""));
        std::vector<std::string> show = {"show", vault(), title, "--json"};
        if (trash) {
          show.push_back("--trash");
        }
        Outcome through = run_kess(show);
        show.insert(show.end(), {"--no-agent", "--password-file", master()});
        Outcome direct = run_kess(show);
        EXPECT_EQ(through.exit_code, direct.exit_code) << through.err;
        EXPECT_EQ(through.out, direct.out);
        EXPECT_EQ(through.err, direct.err);
      }
    }
  }
}

TEST_F(KessAgentTest, TakenTitlesAreRefusedThroughTheAgentAsWithout) {
  // A title that fills its field is cut in the basic records: its holder
  // is known only from the full record.
  const std::string filling(KESS_TITLE_SIZE - 1, 'f');
  // One twin in the trash: only the live one holds the title.
  auto add_direct = [this](const std::string& title) {
    return add(title, {"--no-agent", "--password-file", master()}).exit_code;
  };
  ASSERT_EQ(add_direct("twin"), 0);
  ASSERT_EQ(run_kess({"rm", vault(), "twin", "--yes", "--no-agent",
                      "--password-file", master()})
                .exit_code,
            0);
  for (const std::string& title :
       {std::string("twin"), std::string("other"), filling}) {
    ASSERT_EQ(add_direct(title), 0);
  }
  write_text(dir_.file("rows.csv"),
             "Title,Username,Password,URL,Notes\nnew,u,p,,\nmail,u,p,,\n");
  ASSERT_EQ(unlock(vault()).exit_code, 0);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exit_code;
  };
  const std::vector<Case> cases = {
      {"a live entry's title",
       {"add", vault(), "--title", "mail"},
       kExitDuplicate},
      {"a title held live and in the trash",
       {"add", vault(), "--title", "twin"},
       kExitDuplicate},
      {"a title that fills its field",
       {"add", vault(), "--title", filling},
       kExitDuplicate},
      {"edit to another entry's title",
       {"edit", vault(), "other", "--title", "mail"},
       kExitDuplicate},
      {"edit to its own title",
       {"edit", vault(), "mail", "--title", "mail"},
       0},
      {"import with a taken title",
       {"import", vault(), dir_.file("rows.csv")},
       kExitDuplicate},
      {"import updating the holder",
       {"import", vault(), dir_.file("rows.csv"), "--update-existing",
        "--dry-run"},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    if (args[0] == "add") {
      args.insert(args.end(), {"--entry-password-file", dir_.file("entry"),
                               "--wait", "60"});
    }
    std::string before = read_text(vault());
    Outcome through = run_kess(args);
    if (c.exit_code != 0) {
      EXPECT_EQ(read_text(vault()), before);
    }
    args.insert(args.end(), {"--no-agent", "--password-file", master()});
    Outcome direct = run_kess(args);
    EXPECT_EQ(through.exit_code, c.exit_code) << through.err;
    EXPECT_EQ(through.exit_code, direct.exit_code) << direct.err;
    EXPECT_EQ(through.out, direct.out);
    EXPECT_EQ(through.err, direct.err);
  }
}

TEST_F(KessAgentTest, PasswdThroughTheAgentKeepsTheVaultUnlocked) {
  ASSERT_EQ(unlock(vault()).exit_code, 0);
  Outcome passwd = run_kess(
      {"passwd", vault(), "--new-password-file", dir_.file("new-master")});
  ASSERT_EQ(passwd.exit_code, 0) << passwd.err;
  EXPECT_EQ(titles_in(vault(), "the new master password"),
            std::multiset<std::string>{"mail"});
  // The agent took the new password: no prompt, no lock.
  Outcome shown = run_kess({"show", vault(), "mail"});
  EXPECT_EQ(shown.exit_code, 0) << shown.err;
  EXPECT_EQ(shown.err, "");
}

TEST_F(KessAgentTest, MergeAndImportWriteThroughTheAgent) {
  std::string other = other_vault("other master");
  ASSERT_EQ(
      run_kess({"add", other, "--title", "from the other copy", "--generate",
                "--password-file", dir_.file("other-master")})
          .exit_code,
      0);
  write_text(dir_.file("rows.csv"),
             "Title,Username,Password,URL,Notes\nimported,u,p,,\n");
  ASSERT_EQ(unlock(vault()).exit_code, 0);
  Outcome merged = run_kess({"merge", vault(), other, "--other-password-file",
                             dir_.file("other-master")});
  EXPECT_EQ(merged.exit_code, 0) << merged.err;
  Outcome imported = run_kess({"import", vault(), dir_.file("rows.csv")});
  EXPECT_EQ(imported.exit_code, 0) << imported.err;
  EXPECT_EQ(
      titles_in(vault()),
      (std::multiset<std::string>{"mail", "from the other copy", "imported"}));
}

TEST_F(KessAgentTest, GitsCredentialHelperWorksFromTheAgentAlone) {
  const std::string request =
      "protocol=https\nhost=git.example.org\nusername=alice\n";
  // Before the unlock, with no terminal: nothing answered, nothing kept.
  Outcome refused =
      run_kess({"credential", vault(), "store"}, request + "password=p-1\n\n");
  EXPECT_EQ(refused.exit_code, 0) << refused.err;
  EXPECT_NE(refused.err.find("nothing stored"), std::string::npos)
      << refused.err;
  EXPECT_EQ(titles_in(vault()), (std::multiset<std::string>{"mail"}));

  ASSERT_EQ(unlock(vault()).exit_code, 0);
  for (const char* password : {"p-1", "p-2"}) {
    Outcome stored = run_kess({"credential", vault(), "store"},
                              request + "password=" + password + "\n\n");
    EXPECT_EQ(stored.exit_code, 0) << stored.err;
  }
  Outcome got = run_kess({"credential", vault(), "get"},
                         "protocol=https\nhost=git.example.org\n\n");
  EXPECT_EQ(got.exit_code, 0) << got.err;
  EXPECT_EQ(got.out, "username=alice\npassword=p-2\n");
  EXPECT_EQ(titles_in(vault()),
            (std::multiset<std::string>{"mail", "git.example.org"}));
  Outcome erased =
      run_kess({"credential", vault(), "erase"}, request + "password=p-2\n\n");
  EXPECT_EQ(erased.exit_code, 0) << erased.err;
  EXPECT_EQ(run_kess({"credential", vault(), "get"}, request + "\n").out, "");

  // Once the agent lets the vault go, get steps aside again.
  ASSERT_EQ(run_kess({"lock", vault()}).exit_code, 0);
  Outcome locked = run_kess({"credential", vault(), "get"}, request + "\n");
  EXPECT_EQ(locked.exit_code, 0) << locked.err;
  EXPECT_EQ(locked.out, "");
}

TEST_F(KessAgentTest, ParallelWritersWithAndWithoutTheAgentAllLand) {
  ASSERT_EQ(unlock(vault()).exit_code, 0);
  struct Round {
    const char* name;
    int through_agent;
    int without;
  };
  std::multiset<std::string> expected = titles_in(vault());
  for (const Round& round :
       {Round{"16 through the agent", 16, 0}, Round{"8 and 8 without", 8, 8}}) {
    SCOPED_TRACE(round.name);
    int writers = round.through_agent + round.without;
    std::vector<Outcome> runs(static_cast<size_t>(writers));
    // Every title is made before the first thread reads one.
    std::vector<std::string> titles;
    for (int i = 0; i < writers; ++i) {
      titles.push_back(std::string(round.name) + " #" + std::to_string(i));
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < writers; ++i) {
      std::vector<std::string> extra;
      if (i >= round.through_agent) {
        extra = {"--no-agent", "--password-file", master()};
      }
      threads.emplace_back([this, &runs, &titles, i, extra] {
        runs[static_cast<size_t>(i)] =
            add(titles[static_cast<size_t>(i)], extra);
      });
    }
    for (std::thread& thread : threads) {
      thread.join();
    }
    for (int i = 0; i < writers; ++i) {
      EXPECT_EQ(runs[static_cast<size_t>(i)].exit_code, 0)
          << runs[static_cast<size_t>(i)].err;
      expected.insert(titles[static_cast<size_t>(i)]);
    }
    EXPECT_EQ(titles_in(vault()), expected);
  }
  // The agent's own view has every one of them too.
  Outcome listed = run_kess({"ls", vault()});
  EXPECT_NE(listed.out.find("8 and 8 without #15"), std::string::npos);
}

}  // namespace
}  // namespace kess_test
