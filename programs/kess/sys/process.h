// Other programs that kess runs (clipboard tools, pickers): found in the
// PATH, started without a shell, and never waited on without a bound.
#ifndef KESS_PROGRAMS_KESS_PROCESS_H_
#define KESS_PROGRAMS_KESS_PROCESS_H_

#include <signal.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "sys/file_util.h"
#include "sys/io.h"

namespace kess_cli {

// The full path of |program| in an absolute folder of the PATH, or "". A
// relative folder (an empty entry is the current one) is skipped: what it
// names depends on where kess runs.
std::string on_path(const std::string& program);

// Whether the variable |name| is set to something other than "".
bool set_in_environment(const char* name);

struct Pipe {
  Descriptor read_end{-1};
  Descriptor write_end{-1};
};
// Both ends close on exec: a program started later holds neither unless
// it is given one as a standard descriptor.
void make_pipe(Pipe& pipe);
void set_nonblocking(int fd);

struct SpawnOptions {
  int in = -1;   // standard input; -1: /dev/null
  int out = -1;  // standard output; -1: /dev/null
  // Standard error stays kess's own; otherwise /dev/null, so that a tool
  // that stays in the background keeps none of the caller's pipes or
  // terminal open.
  bool keep_stderr = false;
  // The program leads a process group of its own, so that one that
  // overstays is killed with whatever it started. A program that draws on
  // the terminal stays in kess's group, which is the terminal's.
  bool own_group = true;
  int failure_code = 1;  // the exit code of the Failure when it cannot run
};

// Starts |argv| (the program's full path first) with the descriptors of
// |options|; throws a Failure when it cannot be started.
pid_t spawn_program(const std::vector<std::string>& argv,
                    const SpawnOptions& options);

// The exit code of |pid|, or 128 + the signal that ended it; -1 when it
// cannot be waited for.
int wait_for(pid_t pid);
// The exit code of |pid| (as wait_for gives it) if it has ended, without
// waiting; nothing while it runs.
std::optional<int> exit_code_if_ended(pid_t pid);
// The exit code of |pid| if it ends by |deadline|; else it is killed, and
// -1.
int wait_until(pid_t pid, IoClock::time_point deadline);
// Ends a program that overstayed, and every process of its group, and
// waits for it.
void kill_program(pid_t pid);

// Writing to a program that has gone must not end kess with SIGPIPE.
class IgnoreSigpipe {
 public:
  IgnoreSigpipe();
  ~IgnoreSigpipe();
  IgnoreSigpipe(const IgnoreSigpipe&) = delete;
  IgnoreSigpipe& operator=(const IgnoreSigpipe&) = delete;

 private:
  struct sigaction saved_ {};
};

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_PROCESS_H_
