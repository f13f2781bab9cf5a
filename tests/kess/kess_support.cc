/*
 * Starts the kess binary as a child process with chosen input, extra descriptors and limits, and
 * gathers its output and exit code; small helpers deal with text files, lines and environment
 * variables. Both run functions build a null-terminated argument array and pass it to one spawning
 * routine. That routine fills the input pipes before the spawn, closes the parent's copies of the
 * child's ends, drains both outputs until they end and only then reaps the child. Setup failures
 * are thrown as std::runtime_error, while a child that fails is reported through its exit code.
 */
#include "kess_support.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace kess_test {
namespace {

struct Pipe {
  int read_end = -1;
  int write_end = -1;
  Pipe() {
    int fds[2];
    // Close-on-exec keeps these descriptors out of the child, which gets only the copies made by
    // dup2. A child that inherited the write end of its own stdin would never see end of input.
    if (pipe2(fds, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe2 failed");
    }
    read_end = fds[0];
    write_end = fds[1];
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  // Storing -1 makes a second close a no-op, so the destructor cannot close a number that has
  // since been reused for another descriptor.
  void close_read() {
    if (read_end >= 0) {
      close(read_end);
      read_end = -1;
    }
  }
  void close_write() {
    if (write_end >= 0) {
      close(write_end);
      write_end = -1;
    }
  }
};

// Small inputs fit the pipe's buffer, so they are written before the child
// starts and the write end is closed: the child sees them, then the end.
void fill(Pipe& pipe, const std::string& text) {
  // Nothing reads the pipe yet, so a write beyond its capacity (64 KiB by default on Linux) would
  // block forever.
  if (text.size() > 60000) {
    throw std::runtime_error("input too large for a pipe buffer");
  }
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(pipe.write_end, text.data() + done, text.size() - done);
    if (n < 0) {
      throw std::runtime_error("write to pipe failed");
    }
    done += static_cast<size_t>(n);
  }
  pipe.close_write();
}

}  // namespace

const char* kess_binary() { return KESS_BINARY; }

KessArgv::KessArgv(const std::vector<std::string>& args)
    : text_{kess_binary()} {
  text_.insert(text_.end(), args.begin(), args.end());
  // The pointers are taken only once text_ is complete, because growing the vector could move the
  // strings and leave earlier pointers dangling.
  for (std::string& arg : text_) {
    pointers_.push_back(arg.data());
  }
  pointers_.push_back(nullptr);
}

namespace {

// A limit of this process lowered while it lives, so that a child spawned
// meanwhile inherits it; the parent writes or opens no file meanwhile.
class LoweredLimit {
 public:
  // A value of 0 means no change: active_ stays false and the destructor restores nothing. Only
  // the soft limit is lowered, since an unprivileged process could not raise a lowered hard limit
  // again.
  LoweredLimit(int resource, unsigned long value) : resource_(resource) {
    if (value == 0) {
      return;
    }
    if (getrlimit(resource_, &saved_) != 0) {
      throw std::runtime_error("getrlimit failed");
    }
    struct rlimit lowered = saved_;
    lowered.rlim_cur = value;
    if (setrlimit(resource_, &lowered) != 0) {
      throw std::runtime_error("setrlimit failed");
    }
    active_ = true;
  }
  ~LoweredLimit() {
    if (active_) {
      setrlimit(resource_, &saved_);
    }
  }
  LoweredLimit(const LoweredLimit&) = delete;
  LoweredLimit& operator=(const LoweredLimit&) = delete;

 private:
  int resource_;
  struct rlimit saved_ {};
  bool active_ = false;
};

// Runs |argv| (argv[0] is the program's path) as run_kess describes.
Outcome run_program(char* const* argv, const std::string& input,
                    const std::map<int, std::string>& descriptors,
                    const RunOptions& options) {
  Pipe in;
  Pipe out;
  Pipe err;
  std::map<int, Pipe> extra;
  fill(in, input);
  for (const auto& [fd, text] : descriptors) {
    fill(extra[fd], text);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.read_end, 0);
  if (options.stdout_path.empty()) {
    posix_spawn_file_actions_adddup2(&actions, out.write_end, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, options.stdout_path.c_str(),
                                     O_WRONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, err.write_end, 2);
  // One past the highest descriptor the child is given, and at least 3 to spare the standard
  // streams: with extra descriptors 3 and 5 it ends as 6.
  int first_unused = 3;
  for (auto& [fd, pipe] : extra) {
    posix_spawn_file_actions_adddup2(&actions, pipe.read_end, fd);
    first_unused = std::max(first_unused, fd + 1);
  }
  if (options.open_files_limit != 0) {
    // Descriptors that the test runner passed down would count against the
    // limit: the child gets only its own.
    posix_spawn_file_actions_addclosefrom_np(&actions, first_unused);
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // In a session of its own the child has no controlling terminal, so it cannot reach the one the
  // tests run from through /dev/tty.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);

  pid_t pid = -1;
  int spawned = 0;
  {
    // The inner block ends right after the spawn, so the parent has its own limits back before it
    // does anything else.
    LoweredLimit file_size(RLIMIT_FSIZE, options.file_size_limit);
    LoweredLimit open_files(RLIMIT_NOFILE, options.open_files_limit);
    spawned = posix_spawn(&pid, argv[0], &actions, &attributes, argv, environ);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) {
    throw std::runtime_error("posix_spawn failed");
  }
  in.close_read();
  // While the parent holds a write end, reading that pipe never reports the end and the loop below
  // would not finish. When stdout goes to a file, this closes the last write end, so run.out stays
  // empty.
  out.close_write();
  err.close_write();
  extra.clear();

  Outcome run;
  struct pollfd polls[2] = {{out.read_end, POLLIN, 0},
                            {err.read_end, POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open_count = 2;
  // Both pipes are watched together: if one were read to its end first, a child blocked on filling
  // the other would never exit.
  while (open_count > 0) {
    if (poll(polls, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw std::runtime_error("poll failed");
    }
    for (int i = 0; i < 2; ++i) {
      if (polls[i].fd < 0 || polls[i].revents == 0) {
        continue;
      }
      char buffer[4096];
      ssize_t n = read(polls[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else {
        // poll skips entries with a negative descriptor, so a finished stream no longer wakes the
        // loop; the Pipe still owns the real descriptor and closes it.
        polls[i].fd = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      throw std::runtime_error("waitpid failed");
    }
  }
  // A child killed by a signal is reported as shells do it: signal 9 gives 137.
  run.exit_code =
      WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

}  // namespace

Outcome run_kess(const std::vector<std::string>& args, const std::string& input,
                 const std::map<int, std::string>& descriptors,
                 const RunOptions& options) {
  KessArgv argv(args);
  return run_program(argv.get(), input, descriptors, options);
}

Outcome run_kess_as(unsigned uid, unsigned gid,
                    const std::vector<std::string>& args) {
  // setpriv changes the ids, drops the supplementary groups and then executes kess in the same
  // process, so the exit code is that of kess unless setpriv itself fails.
  std::vector<std::string> text = {
      "/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
      "--regid=" + std::to_string(gid), "--clear-groups", kess_binary()};
  text.insert(text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : text) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  return run_program(argv.data(), "", {}, {});
}

// Tries a harmless --version run and returns an empty string if it succeeds, otherwise a message
// with the exit code and stderr.
std::string why_kess_cannot_run_as(unsigned uid, unsigned gid) {
  Outcome run = run_kess_as(uid, gid, {"--version"});
  if (run.exit_code == 0) {
    return "";
  }
  return "uid " + std::to_string(uid) + " cannot run " + kess_binary() +
         " (exit " + std::to_string(run.exit_code) + ": " + run.err +
         "); build in a folder every user may enter to run this test";
}

// A final newline adds no empty line, but blank lines inside are kept: "a\n\nb\n" gives "a", ""
// and "b", and empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Mode 0600, as a file that holds a password must be for kess to read it.
void write_text(const std::string& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
  // Flushing first brings out errors of buffered writes. The chmod is needed because truncating an
  // existing file keeps its old mode.
  if (!file.flush() || chmod(path.c_str(), 0600) != 0) {
    throw std::runtime_error("cannot write " + path);
  }
}

// A file that cannot be opened gives an empty string, not an exception, so callers cannot tell it
// from an empty file.
std::string read_text(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// A null value removes the variable for the lifetime of the object; the previous value is saved
// before either change.
ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  if (const char* old = getenv(name)) {
    old_ = old;
  }
  if (value == nullptr) {
    unsetenv(name);
  } else {
    setenv(name, value, 1);
  }
}

ScopedEnv::~ScopedEnv() {
  // A variable that was absent before is removed again, which differs from leaving it set to an
  // empty string.
  if (old_) {
    setenv(name_, old_->c_str(), 1);
  } else {
    unsetenv(name_);
  }
}

}  // namespace kess_test
