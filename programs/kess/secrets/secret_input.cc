#include "secrets/secret_input.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <sstream>
#include <string_view>

#include "cli/errors.h"
#include "output/render.h"
#include "sys/file_util.h"
#include "sys/io.h"

namespace kess_cli {
namespace {

// The terminal whose echo is off while a password is typed, so that a
// signal ending or stopping the process first puts the echo back, and
// continuing turns it off again. Only async-signal-safe calls touch these
// from the handlers.
int g_tty_fd = -1;
struct termios g_tty_saved;
struct termios g_tty_quiet;
const char* g_prompt = nullptr;
size_t g_prompt_size = 0;
volatile sig_atomic_t g_echo_off = 0;

constexpr int kRestoringSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void restore_terminal_and_reraise(int sig) {
  if (g_echo_off != 0) {
    tcsetattr(g_tty_fd, TCSANOW, &g_tty_saved);
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

void restore_terminal_and_stop(int sig);

void install_stop_handler() {
  struct sigaction action {};
  action.sa_handler = restore_terminal_and_stop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTSTP, &action, nullptr);
}

// Ctrl-Z: the shell gets the terminal back with its echo on, and the
// process stops as it would without a handler. It runs on here once
// continued; the SIGCONT handler has then turned the echo off again.
void restore_terminal_and_stop(int sig) {
  int saved_errno = errno;
  if (g_echo_off != 0) {
    tcsetattr(g_tty_fd, TCSANOW, &g_tty_saved);
  }
  signal(sig, SIG_DFL);
  sigset_t stopping;
  sigemptyset(&stopping);
  sigaddset(&stopping, sig);
  sigprocmask(SIG_UNBLOCK, &stopping, nullptr);
  raise(sig);
  install_stop_handler();
  errno = saved_errno;
}

// Continued (after Ctrl-Z and fg, or SIGSTOP): echo off again and the
// prompt once more, as the shell has written over the line. A process put
// in the background leaves the terminal alone; it stops on its next read
// and is continued again by fg.
void quiet_terminal_again(int) {
  int saved_errno = errno;
  if (g_echo_off != 0 && tcgetpgrp(g_tty_fd) == getpgrp()) {
    tcsetattr(g_tty_fd, TCSANOW, &g_tty_quiet);
    if (g_prompt_size != 0) {
      ssize_t ignored = write(g_tty_fd, "\n", 1);
      ignored = write(g_tty_fd, g_prompt, g_prompt_size);
      (void)ignored;
    }
  }
  errno = saved_errno;
}

// Echo off for the life of the object, with the signal handlers that undo
// it and redo it; everything is put back on every way out, exceptions
// included. |prompt| is written again after the process is continued; it
// must outlive the object.
class EchoOff {
 public:
  EchoOff(int fd, std::string_view prompt) : fd_(fd) {
    if (tcgetattr(fd_, &saved_) != 0) {
      throw Failure(kExitIo, std::string("cannot set up the terminal: ") +
                                 strerror(errno));
    }
    struct termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    g_tty_fd = fd_;
    g_tty_saved = saved_;
    g_tty_quiet = quiet;
    g_prompt = prompt.data();
    g_prompt_size = prompt.size();
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = restore_terminal_and_reraise;
    for (size_t i = 0; i < std::size(kRestoringSignals); ++i) {
      sigaction(kRestoringSignals[i], &action, &old_actions_[i]);
    }
    action.sa_handler = restore_terminal_and_stop;
    sigaction(SIGTSTP, &action, &old_stop_action_);
    action.sa_handler = quiet_terminal_again;
    sigaction(SIGCONT, &action, &old_continue_action_);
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
    g_echo_off = 0;
    tcsetattr(fd_, TCSANOW, &saved_);
    restore_handlers();
  }

  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  void restore_handlers() {
    for (size_t i = 0; i < std::size(kRestoringSignals); ++i) {
      sigaction(kRestoringSignals[i], &old_actions_[i], nullptr);
    }
    sigaction(SIGTSTP, &old_stop_action_, nullptr);
    sigaction(SIGCONT, &old_continue_action_, nullptr);
    g_prompt = nullptr;
    g_prompt_size = 0;
  }

  int fd_;
  struct termios saved_ {};
  struct sigaction old_actions_[std::size(kRestoringSignals)]{};
  struct sigaction old_stop_action_ {};
  struct sigaction old_continue_action_ {};
};

void write_to_terminal(int fd, std::string_view text) {
  IoResult written = write_all(fd, text);
  if (!written.done()) {
    throw Failure(kExitIo, std::string("cannot write to the terminal: ") +
                               strerror(written.error));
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
  for (;;) {
    if (line.size() == line.capacity()) {
      line.reserve(line.capacity() * 2);
    }
    // The byte lands past the content; it joins it only below.
    char* next = line.data() + line.size();
    ssize_t n = read_some(fd, next, 1);
    if (n < 0) {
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
    if (*next == '\n') {
      ended_by_newline = true;
      line.set_size(line.size());  // the NUL back after the content
      break;
    }
    if (line.size() > limit) {
      throw too_long();
    }
    has_nul = has_nul || *next == '\0';
    line.set_size(line.size() + 1);
  }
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

// |out| gets the prompt and the newline after the answer; -1 for none.
Secret ask_terminal(int tty, int out, const SecretSource& source,
                    const std::string& prompt, size_t limit) {
  Secret answer;
  {
    EchoOff echo_off(tty, out == tty ? std::string_view(prompt) : "");
    if (out >= 0) {
      write_to_terminal(out, prompt);
    }
    try {
      answer = read_line(tty, source.what, "the terminal", limit, true);
    } catch (const Failure&) {
      if (out >= 0) {
        write_to_terminal(out, "\n");
      }
      throw;
    }
  }
  if (out >= 0) {
    write_to_terminal(out, "\n");
  }
  return answer;
}

Secret ask_twice(int tty, int out, const SecretSource& source,
                 const std::string& prompt, const std::string& repeat_prompt,
                 size_t limit) {
  // A mistyped repeat is asked again, both lines, as passwd(1) does.
  constexpr int kTries = 3;
  for (int tried = 1;; ++tried) {
    Secret first = ask_terminal(tty, out, source, prompt, limit);
    if (repeat_prompt.empty()) {
      return first;
    }
    Secret second = ask_terminal(tty, out, source, repeat_prompt, limit);
    if (first.equals(second)) {
      return first;
    }
    if (tried == kTries) {
      throw Failure(kExitUsage, "the two " + source.what + "s did not match " +
                                    std::to_string(kTries) +
                                    " times; nothing done");
    }
    std::string again =
        "The two " + source.what + "s do not match; try again.\n";
    if (out >= 0) {
      write_to_terminal(out, again);
    }
  }
}

Failure cannot_open(const SecretSource& source, int error) {
  return Failure(kExitIo, "cannot open " + for_terminal(source.file) +
                              " for the " + source.what + ": " +
                              file_error_text(error));
}

// A FIFO opens at once without blocking; then its first writer is waited
// for, a bounded time, since an open() that blocks would wait forever for
// a writer that never comes (git runs textconv with no one to notice).
void wait_for_writer(int fd, const SecretSource& source) {
  IoClock::time_point deadline =
      IoClock::now() +
      std::chrono::duration_cast<IoClock::duration>(
          std::chrono::duration<double>(source.writer_wait_seconds));
  IoResult ready = wait_ready(fd, POLLIN, deadline);
  if (ready.end == IoEnd::kNotReady && ready.error != 0) {
    throw Failure(kExitIo, "cannot wait for " + for_terminal(source.file) +
                               ": " + file_error_text(ready.error));
  }
  if (ready.end == IoEnd::kNotReady) {
    std::ostringstream seconds;
    seconds << source.writer_wait_seconds;
    throw Failure(
        kExitUsage,
        for_terminal(source.file) +
            " is a FIFO that no program "
            "wrote the " +
            source.what + " into within " + seconds.str() +
            (source.writer_wait_seconds == 1 ? " second" : " seconds") +
            " (--wait sets how long where a command has it); nothing "
            "done");
  }
  // Data, or a writer that came and went: either way read() now answers.
}

// Refuses a password file that its group or others may read or write, or
// that is not the user's own: the password in it is no longer only theirs,
// as ssh refuses such a private key. FIFOs and descriptors (/dev/fd/N, a
// shell's <(...)) carry passwords for scripts and are not checked.
void check_private_file(const SecretSource& source, const struct stat& info) {
  if (source.allow_readable_file || !S_ISREG(info.st_mode)) {
    return;
  }
  char mode[8];
  snprintf(mode, sizeof mode, "%04o",
           static_cast<unsigned>(info.st_mode & 07777));
  if (info.st_uid != geteuid()) {
    throw Failure(kExitUsage,
                  for_terminal(source.file) + " holds the " + source.what +
                      " but belongs to another user (uid " +
                      std::to_string(info.st_uid) + ", mode " + mode +
                      "); nothing done. Copy it to a file of "
                      "your own and chmod 600 the copy, or give "
                      "--allow-readable-password-file");
  }
  if ((info.st_mode & 077) != 0) {
    throw Failure(kExitUsage, for_terminal(source.file) + " holds the " +
                                  source.what +
                                  " and users other than its owner may "
                                  "read or write it (mode " +
                                  mode + "); nothing done. Run chmod 600 " +
                                  for_terminal(source.file) +
                                  ", or give --allow-readable-password-file");
  }
}

enum class FileUse { kPassword, kText };

// The descriptor, open for reading, of a file that passes the checks of
// |use|; the caller closes it.
int open_readable(const SecretSource& source, FileUse use) {
  Descriptor file(
      open(source.file.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
  if (file.get() < 0) {
    throw cannot_open(source, errno);
  }
  struct stat info {};
  if (fstat(file.get(), &info) != 0) {
    throw cannot_open(source, errno);
  }
  if (use == FileUse::kPassword) {
    check_private_file(source, info);
  }
  if (S_ISFIFO(info.st_mode)) {
    wait_for_writer(file.get(), source);
  }
  // Reads block again: a writer that has begun is waited for, as a pipe
  // on a descriptor is.
  int flags = fcntl(file.get(), F_GETFL);
  if (flags < 0 || fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    throw cannot_open(source, errno);
  }
  return file.release();
}

// A descriptor that is a terminal is a person typing (--password-fd 0 at
// the keyboard): asked as the terminal is, with the prompt where it can be
// written.
bool is_terminal(int fd) { return isatty(fd) != 0; }

}  // namespace

Secret read_secret(const SecretSource& source, const std::string& prompt,
                   const std::string& repeat_prompt, size_t limit) {
  if (!source.file.empty()) {
    Descriptor file(open_readable(source, FileUse::kPassword));
    return read_line(file.get(), source.what, for_terminal(source.file), limit,
                     false);
  }
  if (source.fd >= 0 && is_terminal(source.fd)) {
    int flags = fcntl(source.fd, F_GETFL);
    bool writable = flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
    return ask_twice(source.fd, writable ? source.fd : -1, source, prompt,
                     repeat_prompt, limit);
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
  return ask_twice(tty.get(), tty.get(), source, prompt, repeat_prompt, limit);
}

Secret read_text_input(const SecretSource& source, size_t limit) {
  Descriptor file(source.file.empty() ? -1
                                      : open_readable(source, FileUse::kText));
  int fd = source.file.empty() ? source.fd : file.get();
  std::string from = source.file.empty()
                         ? "file descriptor " + std::to_string(source.fd)
                         : for_terminal(source.file);
  // Room for the limit, the newline that may end the last line, and one
  // byte more that shows the text is too long.
  Secret text(limit + 2);
  IoResult read = read_to_end(fd, text, limit + 2);
  if (read.end == IoEnd::kError) {
    throw Failure(kExitIo, "cannot read the " + source.what + " from " + from +
                               ": " + file_error_text(read.error));
  }
  if (read.done()) {
    throw Failure(kExitTooLong, "the " + source.what + " from " + from +
                                    " is over " + std::to_string(limit) +
                                    " bytes, its limit");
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
  write_to_terminal(tty.get(), question);
  std::string answer;
  char c = 0;
  for (;;) {
    ssize_t n = read_some(tty.get(), &c, 1);
    if (n < 0) {
      throw Failure(
          kExitIo, std::string("cannot read the terminal: ") + strerror(errno));
    }
    if (n == 0) {
      write_to_terminal(tty.get(), "\n");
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
