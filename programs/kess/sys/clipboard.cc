#include "sys/clipboard.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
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
#include "sys/process.h"

namespace kess_cli {
namespace {

using Clock = IoClock;

// How long one use of a clipboard tool may take, its input written and
// its output read included. A tool that has not exited by then (a display
// that stopped answering, a tool that waits for something) is killed: kess
// never waits on one without end while it holds the secret.
constexpr std::chrono::seconds kToolTime{3};

// A clipboard tool that cannot be started leaves no clipboard.
pid_t spawn_tool(const std::vector<std::string>& argv, int in, int out) {
  SpawnOptions options;
  options.in = in;
  options.out = out;
  options.failure_code = kExitNoClipboard;
  return spawn_program(argv, options);
}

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
  pid_t pid = spawn_tool(argv, input.read_end.get(), -1);
  input.read_end.reset();
  IoResult written = write_all(input.write_end.get(), text, deadline);
  input.write_end.reset();
  if (written.end == IoEnd::kNotReady) {
    kill_program(pid);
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
  pid_t pid = spawn_tool(tool.paste, -1, output.write_end.get());
  output.write_end.reset();
  Secret held(text.size() + 1);
  // The end of the output or a failed read ends it the same way: what came
  // is compared.
  IoResult read =
      read_exact(output.read_end.get(), held.data(), text.size() + 1, deadline);
  held.set_size(read.count);
  output.read_end.reset();
  if (read.end == IoEnd::kNotReady) {
    kill_program(pid);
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
    pid_t pid = spawn_tool(tool.clear, -1, -1);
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
  bool wayland = set_in_environment("WAYLAND_DISPLAY");
  bool x11 = set_in_environment("DISPLAY");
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
