#include "secrets/secret_input.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <string_view>

#include "cli/errors.h"
#include "output/render.h"
#include "sys/file_util.h"

namespace kess_cli {
namespace {

// The terminal whose echo is off while a password is typed, so that a
// signal ending the process first puts the echo back.
int g_tty_fd = -1;
struct termios g_tty_saved;
volatile sig_atomic_t g_echo_off = 0;

constexpr int kRestoringSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void restore_terminal_and_reraise(int sig) {
  if (g_echo_off != 0) {
    tcsetattr(g_tty_fd, TCSANOW, &g_tty_saved);
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

// Echo off for the life of the object, with the signal handlers that undo
// it; everything is put back on every way out, exceptions included.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (tcgetattr(fd_, &saved_) != 0) {
      throw Failure(kExitIo, std::string("cannot set up the terminal: ") +
                                 strerror(errno));
    }
    struct sigaction action {};
    action.sa_handler = restore_terminal_and_reraise;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < std::size(kRestoringSignals); ++i) {
      sigaction(kRestoringSignals[i], &action, &old_actions_[i]);
    }
    g_tty_fd = fd_;
    g_tty_saved = saved_;
    struct termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    // TCSAFLUSH drops what was typed before the prompt appeared.
    if (tcsetattr(fd_, TCSAFLUSH, &quiet) != 0) {
      int error = errno;
      restore_handlers();
      throw Failure(kExitIo,
                    std::string("cannot turn off the terminal's echo: ") +
                        strerror(error));
    }
    g_echo_off = 1;
  }

  ~EchoOff() {
    tcsetattr(fd_, TCSANOW, &saved_);
    g_echo_off = 0;
    restore_handlers();
  }

  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  void restore_handlers() {
    for (size_t i = 0; i < std::size(kRestoringSignals); ++i) {
      sigaction(kRestoringSignals[i], &old_actions_[i], nullptr);
    }
  }

  int fd_;
  struct termios saved_ {};
  struct sigaction old_actions_[std::size(kRestoringSignals)]{};
};

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw Failure(kExitIo, std::string("cannot write to the terminal: ") +
                                 strerror(errno));
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// An input that ends before its first line gives no password at all; only
// a line of its own, even an empty one, is taken as one. An empty file, or
// a descriptor that an earlier option already read to its end, is refused.
Failure ended_early(const std::string& what, const std::string& from) {
  return Failure(kExitUsage, "the " + what + " from " + from +
                                 " ended before its first line; nothing done "
                                 "(an empty " +
                                 what + " is a line of its own)");
}

Failure cancelled(const std::string& what) {
  return Failure(kExitCancelled,
                 "cancelled: the input ended at the prompt "
                 "for the " +
                     what + "; nothing changed");
}

// Reads up to a newline or the end of input, one byte per call so that
// nothing after the line is taken from the descriptor. The line ends at
// "\n" or "\r\n", which is not part of it. Reading stops two bytes past
// |limit| (room for the "\r"), so an endless input cannot fill the memory.
// At the |terminal|, only Enter gives a line: the end of input (Ctrl-D)
// cancels, even after some typing.
Secret read_line(int fd, const std::string& what, const std::string& from,
                 size_t limit, bool terminal) {
  Secret line(limit < 64 ? limit : 64);
  bool has_nul = false;
  bool got_any = false;
  bool ended_by_newline = false;
  auto too_long = [&] {
    return Failure(kExitTooLong, "the " + what + " from " + from + " is over " +
                                     std::to_string(limit) +
                                     " bytes, its limit");
  };
  char c = 0;
  for (;;) {
    ssize_t n = read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      int error = errno;
      throw Failure(kExitIo, "cannot read the " + what + " from " + from +
                                 ": " + file_error_text(error));
    }
    if (n == 0 && terminal) {
      throw cancelled(what);
    }
    if (n == 0 && !got_any) {
      throw ended_early(what, from);
    }
    got_any = true;
    if (n == 0) {
      break;
    }
    if (c == '\n') {
      ended_by_newline = true;
      break;
    }
    if (line.size() > limit) {
      wipe_secret(&c, sizeof c);
      throw too_long();
    }
    has_nul = has_nul || c == '\0';
    line.push_back(c);
  }
  wipe_secret(&c, sizeof c);
  if (ended_by_newline && !line.empty() && line.view().back() == '\r') {
    line.data()[line.size() - 1] = '\0';
    line.set_size(line.size() - 1);
  }
  if (line.size() > limit) {
    throw too_long();
  }
  if (has_nul) {
    throw Failure(kExitUsage, "the " + what + " from " + from +
                                  " holds a NUL byte, which no password "
                                  "can hold");
  }
  return line;
}

Secret ask_terminal(int tty, const SecretSource& source,
                    const std::string& prompt, size_t limit) {
  Secret answer;
  {
    EchoOff echo_off(tty);
    write_all(tty, prompt);
    try {
      answer = read_line(tty, source.what, "the terminal", limit, true);
    } catch (const Failure&) {
      write_all(tty, "\n");
      throw;
    }
  }
  write_all(tty, "\n");
  return answer;
}

int open_readable(const SecretSource& source) {
  int fd = open(source.file.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    throw Failure(kExitIo, "cannot open " + for_terminal(source.file) +
                               " for the " + source.what + ": " +
                               file_error_text(errno));
  }
  return fd;
}

}  // namespace

Secret read_secret(const SecretSource& source, const std::string& prompt,
                   const std::string& repeat_prompt, size_t limit) {
  if (!source.file.empty()) {
    Descriptor file(open_readable(source));
    return read_line(file.get(), source.what, for_terminal(source.file), limit,
                     false);
  }
  if (source.fd >= 0) {
    return read_line(source.fd, source.what,
                     "file descriptor " + std::to_string(source.fd), limit,
                     false);
  }
  Descriptor tty(open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (tty.get() < 0) {
    throw Failure(kExitUsage, "no terminal to ask for the " + source.what +
                                  "; give " + source.options);
  }
  Secret first = ask_terminal(tty.get(), source, prompt, limit);
  if (!repeat_prompt.empty()) {
    Secret second = ask_terminal(tty.get(), source, repeat_prompt, limit);
    if (!first.equals(second)) {
      throw Failure(kExitUsage,
                    "the two " + source.what + "s do not match; nothing done");
    }
  }
  return first;
}

Secret read_text_input(const SecretSource& source, size_t limit) {
  Descriptor file(source.file.empty() ? -1 : open_readable(source));
  int fd = source.file.empty() ? source.fd : file.get();
  std::string from = source.file.empty()
                         ? "file descriptor " + std::to_string(source.fd)
                         : for_terminal(source.file);
  // Room for the limit, the newline that may end the last line, and one
  // byte more that shows the text is too long.
  Secret text(limit + 2);
  for (;;) {
    if (text.size() == limit + 2) {
      throw Failure(kExitTooLong, "the " + source.what + " from " + from +
                                      " is over " + std::to_string(limit) +
                                      " bytes, its limit");
    }
    size_t room =
        std::min(text.capacity() - text.size(), limit + 2 - text.size());
    ssize_t n = read(fd, text.data() + text.size(), room);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw Failure(kExitIo, "cannot read the " + source.what + " from " +
                                 from + ": " + file_error_text(errno));
    }
    if (n == 0) {
      break;
    }
    text.set_size(text.size() + static_cast<size_t>(n));
  }
  if (text.empty()) {
    throw ended_early(source.what, from);
  }
  if (text.view().back() == '\n') {
    text.set_size(text.size() - 1);
    if (!text.empty() && text.view().back() == '\r') {
      text.set_size(text.size() - 1);
    }
  }
  if (text.size() > limit) {
    throw Failure(kExitTooLong, "the " + source.what + " from " + from +
                                    " is over " + std::to_string(limit) +
                                    " bytes, its limit");
  }
  return text;
}

bool terminal_available() {
  Descriptor tty(open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  return tty.get() >= 0;
}

bool confirm_on_terminal(const std::string& question) {
  Descriptor tty(open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (tty.get() < 0) {
    throw Failure(kExitUsage, "no terminal to confirm on");
  }
  write_all(tty.get(), question);
  std::string answer;
  char c = 0;
  for (;;) {
    ssize_t n = read(tty.get(), &c, 1);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      throw Failure(
          kExitIo, std::string("cannot read the terminal: ") + strerror(errno));
    }
    if (n == 0) {
      write_all(tty.get(), "\n");
      throw Failure(kExitCancelled,
                    "cancelled: the input ended at the question; nothing "
                    "changed");
    }
    if (c == '\n') {
      break;
    }
    if (answer.size() < 8) {
      answer.push_back(
          static_cast<char>(tolower(static_cast<unsigned char>(c))));
    }
  }
  return answer == "y" || answer == "yes";
}

}  // namespace kess_cli
