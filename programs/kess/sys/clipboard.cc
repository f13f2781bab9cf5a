#include "sys/clipboard.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <string_view>

#include <openssl/crypto.h>

#include "cli/errors.h"
#include "output/render.h"
#include "sys/file_util.h"
#include "sys/io.h"

extern char** environ;

namespace kess_cli {
namespace {

using Clock = IoClock;

// How long one use of a clipboard tool may take, its input written and
// its output read included. A tool that has not exited by then (a display
// that stopped answering, a tool that waits for something) is killed: kess
// never waits on one without end while it holds the secret.
constexpr std::chrono::seconds kToolTime{3};

bool is_set(const char* name) {
  const char* value = getenv(name);
  return value != nullptr && value[0] != '\0';
}

// The full path of |program| in an absolute folder of the PATH, or "". A
// relative folder (an empty entry is the current one) is skipped: what it
// names depends on where kess runs.
std::string on_path(const std::string& program) {
  const char* path = getenv("PATH");
  std::string_view folders = path == nullptr ? "" : path;
  while (!folders.empty()) {
    size_t colon = folders.find(':');
    std::string_view folder = folders.substr(0, colon);
    folders.remove_prefix(colon == std::string_view::npos ? folders.size()
                                                          : colon + 1);
    if (folder.empty() || folder.front() != '/') {
      continue;
    }
    std::string candidate = std::string(folder) + "/" + program;
    struct stat info {};
    if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return "";
}

struct Pipe {
  Descriptor read_end{-1};
  Descriptor write_end{-1};
};

void make_pipe(Pipe& pipe) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    throw Failure(kExitIo,
                  std::string("cannot make a pipe: ") + strerror(errno));
  }
  pipe.read_end.reset(fds[0]);
  pipe.write_end.reset(fds[1]);
}

// Starts |argv| with |in| as its standard input and |out| as its standard
// output (-1: /dev/null); standard error goes to /dev/null, so that a tool
// that stays in the background (xclip serves the clipboard) keeps none of
// the caller's pipes or terminal open. The tool leads a process group of
// its own, so that a tool that overstays is killed with whatever it
// started.
pid_t spawn(const std::vector<std::string>& argv, int in, int out) {
  std::vector<char*> pointers;
  for (const std::string& arg : argv) {
    pointers.push_back(const_cast<char*>(arg.c_str()));
  }
  pointers.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in >= 0) {
    posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null",
                                     O_RDONLY, 0);
  }
  if (out >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null",
                                     O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null",
                                   O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = -1;
  int error = posix_spawn(&pid, pointers[0], &actions, &attributes,
                          pointers.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    throw Failure(kExitNoClipboard, "cannot run " + for_terminal(argv[0]) +
                                        ": " + strerror(error));
  }
  return pid;
}

// The exit code of |pid|, or 128 + the signal that ended it.
int wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return -1;
    }
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Ends the tool that overstayed, and every process of its group.
void kill_tool(pid_t pid) {
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
  wait_for(pid);
}

// The exit code of |pid| if it ends by |deadline|; else it is killed, and
// -1.
int wait_until(pid_t pid, Clock::time_point deadline) {
  for (;;) {
    int status = 0;
    pid_t ended = waitpid(pid, &status, WNOHANG);
    if (ended == pid) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (ended < 0 && errno != EINTR) {
      return -1;
    }
    if (Clock::now() >= deadline) {
      kill_tool(pid);
      return -1;
    }
    struct timespec pause = {0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

void set_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    throw Failure(kExitIo,
                  std::string("cannot set up a pipe: ") + strerror(errno));
  }
}

// Writing to a tool that has gone must not end kess with SIGPIPE.
class IgnoreSigpipe {
 public:
  IgnoreSigpipe() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &saved_);
  }
  ~IgnoreSigpipe() { sigaction(SIGPIPE, &saved_, nullptr); }
  IgnoreSigpipe(const IgnoreSigpipe&) = delete;
  IgnoreSigpipe& operator=(const IgnoreSigpipe&) = delete;

 private:
  struct sigaction saved_ {};
};

// Runs |argv| with |text| on its standard input; true when it exits 0
// within kToolTime. The pipe does not block: a tool that never reads is
// killed at the deadline like one that never exits.
bool run_with_input(const std::vector<std::string>& argv,
                    std::string_view text) {
  IgnoreSigpipe quiet;
  Pipe input;
  make_pipe(input);
  set_nonblocking(input.write_end.get());
  const Clock::time_point deadline = Clock::now() + kToolTime;
  pid_t pid = spawn(argv, input.read_end.get(), -1);
  input.read_end.reset();
  IoResult written = write_all(input.write_end.get(), text, deadline);
  input.write_end.reset();
  if (written.end == IoEnd::kNotReady) {
    kill_tool(pid);
    return false;
  }
  return wait_until(pid, deadline) == 0 && written.done();
}

// Whether the clipboard holds exactly |text|. At most one byte more than
// |text| is read: anything longer is not it. A tool that is not done by
// kToolTime is killed, and the answer is no.
bool clipboard_holds(const ClipboardTool& tool, const Secret& text) {
  IgnoreSigpipe quiet;
  Pipe output;
  make_pipe(output);
  set_nonblocking(output.read_end.get());
  const Clock::time_point deadline = Clock::now() + kToolTime;
  pid_t pid = spawn(tool.paste, -1, output.write_end.get());
  output.write_end.reset();
  Secret held(text.size() + 1);
  // The end of the output or a failed read ends it the same way: what came
  // is compared.
  IoResult read =
      read_exact(output.read_end.get(), held.data(), text.size() + 1, deadline);
  held.set_size(read.count);
  output.read_end.reset();
  if (read.end == IoEnd::kNotReady) {
    kill_tool(pid);
    return false;
  }
  int code = wait_until(pid, deadline);
  bool same = held.size() == text.size() &&
              CRYPTO_memcmp(held.data(), text.c_str(), text.size()) == 0;
  // A tool cut off after the byte too many may fail; only a full read that
  // matched counts.
  return same && code == 0;
}

void clear_clipboard(const ClipboardTool& tool) {
  if (tool.clear_reads_stdin) {
    run_with_input(tool.clear, "");
  } else {
    pid_t pid = spawn(tool.clear, -1, -1);
    wait_until(pid, Clock::now() + kToolTime);
  }
}

void sleep_for(unsigned seconds) {
  struct timespec left = {static_cast<time_t>(seconds), 0};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// The life of the process that clears the clipboard; it never returns.
[[noreturn]] void clearing_process(const ClipboardTool& tool,
                                   const Secret& inherited, unsigned seconds) {
  try {
    // Locks held by the parent are not inherited across fork: the text
    // moves to pages of this process's own, and the inherited copy is
    // wiped.
    Secret text;
    text.append(inherited.view());
    // This process's copy of the page; the caller's is its own.
    wipe_secret(const_cast<char*>(inherited.c_str()), inherited.size());
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, STDIN_FILENO);
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
    }
    closefrom(STDERR_FILENO + 1);
    // Each use of a tool is bounded; should anything else hang, the alarm
    // still ends this process, and the secret with it, soon after its
    // time.
    alarm(seconds + 3 * static_cast<unsigned>(kToolTime.count()));
    sleep_for(seconds);
    if (clipboard_holds(tool, text)) {
      clear_clipboard(tool);
    }
  } catch (...) {
    _exit(1);
  }
  _exit(0);
}

}  // namespace

ClipboardTool find_clipboard_tool() {
  bool wayland = is_set("WAYLAND_DISPLAY");
  bool x11 = is_set("DISPLAY");
  if (!wayland && !x11) {
    throw Failure(kExitNoClipboard,
                  "no display to copy to: neither WAYLAND_DISPLAY nor DISPLAY "
                  "is set (kess show VAULT ENTRY --field password prints the "
                  "password instead)");
  }
  if (wayland) {
    std::string copy = on_path("wl-copy");
    std::string paste = on_path("wl-paste");
    if (!copy.empty() && !paste.empty()) {
      return {
          "wl-copy", {copy}, {paste, "--no-newline"}, {copy, "--clear"}, false};
    }
  }
  if (x11) {
    std::string xclip = on_path("xclip");
    if (!xclip.empty()) {
      return {"xclip",
              {xclip, "-selection", "clipboard", "-in"},
              {xclip, "-selection", "clipboard", "-out"},
              {xclip, "-selection", "clipboard", "-in"},
              true};
    }
    std::string xsel = on_path("xsel");
    if (!xsel.empty()) {
      return {"xsel",
              {xsel, "--clipboard", "--input"},
              {xsel, "--clipboard", "--output"},
              {xsel, "--clipboard", "--clear"},
              false};
    }
  }
  throw Failure(kExitNoClipboard,
                std::string("no clipboard tool on the PATH: install ") +
                    (wayland ? "wl-clipboard (wl-copy)" : "") +
                    (wayland && x11 ? ", or " : "") +
                    (x11 ? "xclip or xsel" : ""));
}

void copy_to_clipboard(const ClipboardTool& tool, const Secret& text) {
  if (!run_with_input(tool.copy, text.view())) {
    throw Failure(kExitNoClipboard, tool.name +
                                        " could not set the clipboard (is "
                                        "the display still there?)");
  }
}

void clear_clipboard_later(const ClipboardTool& tool, const Secret& text,
                           unsigned seconds) {
  pid_t child = fork();
  if (child < 0) {
    int error = errno;
    clear_clipboard(tool);
    throw Failure(kExitNoClipboard,
                  std::string("cannot start the process that clears the "
                              "clipboard: ") +
                      strerror(error) + "; the clipboard is cleared now");
  }
  if (child == 0) {
    // A session of its own, and a second fork so that it is no session
    // leader and can never gain a controlling terminal; its parent ends
    // at once, so it is nobody's child to wait for.
    setsid();
    pid_t grandchild = fork();
    if (grandchild != 0) {
      _exit(grandchild < 0 ? 1 : 0);
    }
    clearing_process(tool, text, seconds);
  }
  if (wait_for(child) != 0) {
    clear_clipboard(tool);
    throw Failure(kExitNoClipboard,
                  "cannot start the process that clears the clipboard; the "
                  "clipboard is cleared now");
  }
}

}  // namespace kess_cli
