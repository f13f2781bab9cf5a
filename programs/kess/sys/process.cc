/*
 * Finds, starts and reaps child programs, and prepares the pipes that talk to them. spawn_program
 * returns a pid that the caller must hand to one of the waiting calls, or to kill_program, so that
 * the child is reaped. Those calls turn a wait status into a single exit code, with -1 when there
 * is none to give.
 */
#include "sys/process.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string_view>

#include "cli/errors.h"
#include "output/render.h"

extern char** environ;

namespace kess_cli {

std::string on_path(const std::string& program) {
  const char* path = getenv("PATH");
  std::string_view folders = path == nullptr ? "" : path;
  while (!folders.empty()) {
    size_t colon = folders.find(':');
    std::string_view folder = folders.substr(0, colon);
    folders.remove_prefix(colon == std::string_view::npos ? folders.size()
                                                          : colon + 1);
    // Empty and relative entries are skipped, so the result does not depend on the current folder:
    // "bin::/usr/bin" searches /usr/bin alone.
    if (folder.empty() || folder.front() != '/') {
      continue;
    }
    std::string candidate = std::string(folder) + "/" + program;
    struct stat info {};
    // Folders can pass the X_OK test too, so the regular-file test is needed as well.
    if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return "";
}

bool set_in_environment(const char* name) {
  const char* value = getenv(name);
  return value != nullptr && value[0] != '\0';
}

void make_pipe(Pipe& pipe) {
  int fds[2];
  // Close-on-exec keeps both ends out of spawned programs; a child gets just the copy that
  // spawn_program makes with dup2, which does not carry the flag.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    throw Failure(kExitIo,
                  std::string("cannot make a pipe: ") + strerror(errno));
  }
  pipe.read_end.reset(fds[0]);
  pipe.write_end.reset(fds[1]);
}

void set_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    throw Failure(kExitIo,
                  std::string("cannot set up a pipe: ") + strerror(errno));
  }
}

pid_t spawn_program(const std::vector<std::string>& argv,
                    const SpawnOptions& options) {
  // The pointers borrow the strings of |argv|, which must hold at least the program. Its first
  // item is used as a path, with no search of PATH.
  std::vector<char*> pointers;
  for (const std::string& arg : argv) {
    pointers.push_back(const_cast<char*>(arg.c_str()));
  }
  pointers.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.in >= 0) {
    posix_spawn_file_actions_adddup2(&actions, options.in, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null",
                                     O_RDONLY, 0);
  }
  if (options.out >= 0) {
    posix_spawn_file_actions_adddup2(&actions, options.out, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null",
                                     O_WRONLY, 0);
  }
  if (!options.keep_stderr) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null",
                                     O_WRONLY, 0);
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (options.own_group) {
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group whose id is the child's own pid, which lets kill_program reach the
    // whole group through -pid.
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  pid_t pid = -1;
  // posix_spawn returns its error number rather than setting errno, so the clean-up calls below
  // cannot disturb it.
  int error = posix_spawn(&pid, pointers[0], &actions, &attributes,
                          pointers.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    throw Failure(options.failure_code, "cannot run " + for_terminal(argv[0]) +
                                            ": " + strerror(error));
  }
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return -1;
    }
  }
  // An exit with 3 gives 3; a death by SIGKILL (9) gives 137, as a shell reports it.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void kill_program(pid_t pid) {
  // The first kill takes the child's group, if it leads one, along with its descendants there; the
  // second reaches a child without its own group. The child must not have been reaped yet, since
  // its pid could then belong to another process.
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
  wait_for(pid);
}

std::optional<int> exit_code_if_ended(pid_t pid) {
  int status = 0;
  pid_t ended = 0;
  do {
    ended = waitpid(pid, &status, WNOHANG);
  } while (ended < 0 && errno == EINTR);
  // 0 means the child is still running. Any code returned below for an ended child also means it
  // has been reaped, so the pid must not be used again.
  if (ended == 0) {
    return std::nullopt;
  }
  if (ended < 0) {
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int wait_until(pid_t pid, IoClock::time_point deadline) {
  for (;;) {
    // Asked before the clock is read, so a child that has ended gives its code even when the
    // deadline has passed.
    if (std::optional<int> code = exit_code_if_ended(pid)) {
      return *code;
    }
    if (IoClock::now() >= deadline) {
      kill_program(pid);
      return -1;
    }
    // 10 ms between looks, so an end or a passed deadline is noticed about that much late. A
    // signal that cuts the sleep short only brings the next look forward.
    struct timespec pause = {0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

// While ignored, a write to a pipe whose reader is gone fails with EPIPE instead of ending the
// process. The setting is process-wide, so nested objects must go in reverse order to restore the
// right one.
IgnoreSigpipe::IgnoreSigpipe() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, &saved_);
}

IgnoreSigpipe::~IgnoreSigpipe() { sigaction(SIGPIPE, &saved_, nullptr); }

}  // namespace kess_cli
