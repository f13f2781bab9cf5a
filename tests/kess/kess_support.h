// Helpers of the kess tests: running the real binary as a child process and
// collecting what it did, and plain text files.
#ifndef KESSARIN_TESTS_KESS_KESS_SUPPORT_H_
#define KESSARIN_TESTS_KESS_KESS_SUPPORT_H_

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kess_test {

struct Outcome {
  int exit_code = -1;  // 128 + N when killed by signal N
  std::string out;
  std::string err;
};

// How a run differs from the plain one.
struct RunOptions {
  // Standard output goes to this file (opened for writing, not created)
  // in place of Outcome::out: "/dev/full" makes every write fail.
  std::string stdout_path;
  // RLIMIT_FSIZE of the child, in bytes: a write beyond it fails (EFBIG),
  // or ends a child that does not ignore SIGXFSZ. 0: no limit set.
  unsigned long file_size_limit = 0;
  // RLIMIT_NOFILE of the child: the descriptors it may have open, the
  // standard three included; the child then inherits no others. 0: no
  // limit set.
  unsigned long open_files_limit = 0;
};

// Runs kess with |args| in a new session, so that it has no controlling
// terminal and never prompts. |input| is its standard input; each entry of
// |descriptors| is an extra descriptor number and the text readable from it.
Outcome run_kess(const std::vector<std::string>& args,
                 const std::string& input = "",
                 const std::map<int, std::string>& descriptors = {},
                 const RunOptions& options = {});

// run_kess under the user and group ids |uid| and |gid|, with no other
// groups, through setpriv(1). Only root may change to another user.
Outcome run_kess_as(unsigned uid, unsigned gid,
                    const std::vector<std::string>& args);

// Why the user |uid| cannot run the kess under test (a build tree in a
// folder only its owner may enter, such as /root), or "" when it can.
std::string why_kess_cannot_run_as(unsigned uid, unsigned gid);

// The path of the kess binary under test.
const char* kess_binary();

// The kess binary's command line with |args|, in the form exec takes: a
// null-terminated array of strings that this object owns.
class KessArgv {
 public:
  explicit KessArgv(const std::vector<std::string>& args);
  KessArgv(const KessArgv&) = delete;
  KessArgv& operator=(const KessArgv&) = delete;
  char* const* get() const { return pointers_.data(); }

 private:
  std::vector<std::string> text_;
  std::vector<char*> pointers_;
};

// An environment variable set, or unset, for the life of the object: the
// kess that run_kess starts inherits it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The whole of |text| split at newlines, without the newlines.
std::vector<std::string> lines_of(const std::string& text);

void write_text(const std::string& path, const std::string& text);
std::string read_text(const std::string& path);

}  // namespace kess_test

#endif  // KESSARIN_TESTS_KESS_KESS_SUPPORT_H_
