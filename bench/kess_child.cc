/*
 * Starts programs as children, measures each one, and makes the vault files they work on. A single
 * helper process, forked once, takes requests over a pipe, forks and executes each command, and
 * sends back its time, wait status and peak memory. start_launcher has to come before run_child,
 * which otherwise returns an Outcome with a negative time. The vault half fills records with
 * hand-written CBOR, saves them through the library and remembers the paths per name and size.
 * host_baseline joins the two halves: it returns a step that runs the bare host on such a vault,
 * on a fresh copy when the host saves.
 */
#include "kess_child.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <memory>

namespace kess_bench {
namespace {

// ---- The launcher -------------------------------------------------------

template <class Byte, class Step>
bool transfer_all(Byte* at, size_t size, Step step) {
  // A pipe may move fewer bytes than asked: if 10 of 15 go through, the next call asks for the
  // remaining 5, starting 10 further on. A read at end of file gives 0 and so fails, which is how
  // serve learns that the other side has closed.
  while (size > 0) {
    ssize_t n = step(at, size);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    at += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The strings of |packed|, each ended by a NUL.
std::vector<char*> unpack(std::string& packed) {
  std::vector<char*> out;
  // An empty argument is a lone NUL, so it still yields a field. The pointers lead into |packed|,
  // which must outlive them.
  for (size_t at = 0; at < packed.size(); at += strlen(&packed[at]) + 1) {
    out.push_back(&packed[at]);
  }
  return out;
}

// Runs one request: the number of environment strings, those strings, then
// the command line, all NUL-separated in |packed|.
Outcome launch(std::string packed) {
  std::vector<char*> fields = unpack(packed);
  size_t env_count = fields.empty() ? 0 : strtoul(fields[0], nullptr, 10);
  Outcome outcome;
  // The least a request can hold is the count, its settings and a program: with one setting, three
  // fields.
  if (fields.size() < env_count + 2) {
    return outcome;
  }
  std::vector<char*> env(fields.begin() + 1, fields.begin() + 1 + env_count);
  std::vector<char*> argv(fields.begin() + 1 + env_count, fields.end());
  argv.push_back(nullptr);
  double start = now_seconds();
  pid_t pid = fork();
  if (pid == 0) {
    for (char* setting : env) {
      // putenv keeps the pointer itself, which stays valid here until the exec. Setting it after
      // the fork keeps one request's settings out of the launcher's own environment and so out of
      // later requests.
      if (putenv(setting) != 0) {
        _exit(126);
      }
    }
    // Standard error is left alone, so a command's messages still appear where the benchmark's do.
    int null = open("/dev/null", O_RDWR);
    if (null < 0 || dup2(null, STDIN_FILENO) < 0 ||
        dup2(null, STDOUT_FILENO) < 0) {
      _exit(126);
    }
    execv(argv[0], argv.data());
    // Reached only when execv fails. The caller then gets a normal exit with code 127 and a time
    // that is not negative, so the time alone does not prove that the program ran.
    _exit(127);
  }
  if (pid < 0) {
    return outcome;
  }
  struct rusage usage {};
  // wait4 gives the usage of this one child, where getrusage would give a maximum over all
  // children waited for so far.
  if (wait4(pid, &outcome.status, 0, &usage) != pid) {
    return outcome;
  }
  // The time is set only once the child has been reaped; every earlier return leaves it at -1. It
  // spans fork, exec, the run and the exit.
  outcome.seconds = now_seconds() - start;
  outcome.max_rss_kib = usage.ru_maxrss;
  return outcome;
}

// The launcher's side of the pipes: a length, then the packed request; an
// Outcome back. Ends when this process closes its end.
[[noreturn]] void serve(int requests, int replies) {
  for (;;) {
    uint32_t size = 0;
    if (!read_all(requests, &size, sizeof size)) {
      _exit(0);
    }
    std::string packed(size, '\0');
    if (!read_all(requests, packed.data(), size)) {
      _exit(0);
    }
    Outcome outcome = launch(std::move(packed));
    if (!write_all(replies, &outcome, sizeof outcome)) {
      _exit(0);
    }
  }
}

// Owns the helper process and this side's two pipe ends. The ends are either both open or both -1,
// and -1 makes run fail at once. Each request is followed by its reply on the same pipes, so calls
// must not overlap.
class Launcher {
 public:
  Launcher() {
    int to_launcher[2];
    int from_launcher[2];
    // Close-on-exec keeps the pipe ends out of the commands. One that outlives its request, such
    // as an agent, would otherwise hold the reply pipe open.
    if (pipe2(to_launcher, O_CLOEXEC) != 0) {
      return;
    }
    if (pipe2(from_launcher, O_CLOEXEC) != 0) {
      close(to_launcher[0]);
      close(to_launcher[1]);
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      // The helper must drop its copy of the write end, or its read would never see end of file
      // and the destructor would wait forever.
      close(to_launcher[1]);
      close(from_launcher[0]);
      serve(to_launcher[0], from_launcher[1]);
    }
    close(to_launcher[0]);
    close(from_launcher[1]);
    requests_ = to_launcher[1];
    replies_ = from_launcher[0];
    if (pid_ < 0) {
      close(requests_);
      close(replies_);
      requests_ = replies_ = -1;
    }
  }
  ~Launcher() {
    if (requests_ >= 0) {
      // Closing comes before waiting, since the closed request pipe is what makes the helper exit.
      close(requests_);
      close(replies_);
      waitpid(pid_, nullptr, 0);
    }
  }
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  Outcome run(const std::vector<std::string>& argv,
              const std::vector<std::string>& env) const {
    // With the setting A=b and the command /bin/x y, the request is "1", "A=b", "/bin/x" and "y",
    // each with its NUL: 2 + 4 + 7 + 2 = 15 bytes. No string may itself contain a NUL, which would
    // split it into two fields.
    std::string packed = std::to_string(env.size());
    packed.push_back('\0');
    for (const std::vector<std::string>* part : {&env, &argv}) {
      for (const std::string& text : *part) {
        packed.append(text);
        packed.push_back('\0');
      }
    }
    Outcome outcome;
    uint32_t size = static_cast<uint32_t>(packed.size());
    if (requests_ < 0 || !write_all(requests_, &size, sizeof size) ||
        !write_all(requests_, packed.data(), packed.size()) ||
        !read_all(replies_, &outcome, sizeof outcome)) {
      return Outcome{};
    }
    return outcome;
  }

 private:
  pid_t pid_ = -1;
  int requests_ = -1;
  int replies_ = -1;
};

std::unique_ptr<Launcher>& launcher() {
  static std::unique_ptr<Launcher> made;
  return made;
}

// ---- The vault ----------------------------------------------------------

void cbor_head(std::vector<uint8_t>& out, unsigned major, uint64_t value) {
  // The top three bits hold the major type and the low five either the value or a code for the
  // width that follows, most significant byte first. Text of length 4 starts with 0x64; the
  // integer 500 becomes 0x19 0x01 0xf4.
  uint8_t type = static_cast<uint8_t>(major << 5);
  if (value < 24) {
    out.push_back(static_cast<uint8_t>(type | value));
    return;
  }
  int width = value <= 0xff         ? 1
              : value <= 0xffff     ? 2
              : value <= 0xffffffff ? 4
                                    : 8;
  out.push_back(static_cast<uint8_t>(type | (width == 1   ? 24
                                             : width == 2 ? 25
                                             : width == 4 ? 26
                                                          : 27)));
  for (int i = width - 1; i >= 0; --i) {
    out.push_back(static_cast<uint8_t>(value >> (8 * i)));
  }
}

void cbor_text(std::vector<uint8_t>& out, const std::string& text) {
  cbor_head(out, 3, text.size());
  out.insert(out.end(), text.begin(), text.end());
}

void cbor_bytes(std::vector<uint8_t>& out, const std::string& bytes) {
  cbor_head(out, 2, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Slots 1, 101, 201 and so on. They are all odd, and write_rich gives data to odd slots only.
bool trashed(size_t k) { return k % 100 == 1; }

// kess's rich data for slot k of a vault of n, in its area layout: magic,
// version, length, one CBOR map.
void write_rich(kess_entry& entry, size_t k, size_t n) {
  // The area is cleared first, so even slots end up all zero and odd ones have zeros after their
  // map.
  memset(entry.extension_b, 0, sizeof entry.extension_b);
  if (k % 2 == 0) {
    return;
  }
  bool with_totp = k == live_slot(n);
  std::vector<uint8_t> map;
  // The head states the number of pairs in advance: tags and history, plus one for each optional
  // key. A key added below must be counted here too, or the map no longer decodes.
  cbor_head(map, 5, 2 + (trashed(k) ? 1 : 0) + (with_totp ? 1 : 0));
  cbor_text(map, "tags");
  cbor_head(map, 4, 2);
  cbor_text(map, "work");
  cbor_text(map, "site" + std::to_string(k % 7));
  cbor_text(map, "history");
  cbor_head(map, 4, 1);
  cbor_head(map, 5, 2);
  cbor_text(map, "password");
  cbor_bytes(map, "earlier password " + std::to_string(k));
  cbor_text(map, "changed");
  cbor_head(map, 0, 1600000000 + k);
  if (trashed(k)) {
    cbor_text(map, "trashed");
    cbor_head(map, 0, 1700000000 + k);
  }
  if (with_totp) {
    cbor_text(map, "totp");
    cbor_head(map, 5, 4);
    cbor_text(map, "key");
    cbor_bytes(map, "12345678901234567890");
    cbor_text(map, "alg");
    cbor_text(map, "SHA1");
    cbor_text(map, "digits");
    cbor_head(map, 0, 6);
    cbor_text(map, "period");
    cbor_head(map, 0, 30);
  }
  uint8_t* area = entry.extension_b;
  memcpy(area, "KSRD", 4);
  area[4] = 1;
  area[5] = 0;
  // The length goes least significant byte first, unlike the numbers inside the map: 300 is stored
  // as 0x2c 0x01 0 0. The header takes ten bytes, so the area has to hold the map and ten more.
  for (int i = 0; i < 4; ++i) {
    area[6 + i] = static_cast<uint8_t>(map.size() >> (8 * i));
  }
  memcpy(area + 10, map.data(), map.size());
}

}  // namespace

bool write_text(const std::string& path, const std::string& text) {
  FILE* file = fopen(path.c_str(), "w");
  bool ok = file != nullptr &&
            fwrite(text.data(), 1, text.size(), file) == text.size();
  if (file != nullptr) {
    // fclose stands first so that the file is closed even after a short write; it also reports
    // errors that show up only when the buffer is flushed.
    ok = fclose(file) == 0 && ok;
  }
  // kess refuses a password file that others may read.
  return ok && chmod(path.c_str(), 0600) == 0;
}

bool write_all(int fd, const void* data, size_t size) {
  return transfer_all(
      static_cast<const char*>(data), size,
      [fd](const char* at, size_t left) { return write(fd, at, left); });
}

bool read_all(int fd, void* data, size_t size) {
  return transfer_all(
      static_cast<char*>(data), size,
      [fd](char* at, size_t left) { return read(fd, at, left); });
}

bool exited_with(const Outcome& outcome, int code) {
  return outcome.seconds >= 0 && WIFEXITED(outcome.status) &&
         WEXITSTATUS(outcome.status) == code;
}

void start_launcher() {
  if (!launcher()) {
    launcher() = std::make_unique<Launcher>();
  }
}

Outcome run_child(const std::vector<std::string>& argv,
                  const std::vector<std::string>& env) {
  return launcher() ? launcher()->run(argv, env) : Outcome{};
}

bool copy_file(const std::string& from, const std::string& to) {
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    return false;
  }
  // Truncating matters when the target was left longer by an earlier run, whose tail would
  // otherwise remain. It also means that |from| and |to| must be different files.
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = out >= 0;
  while (ok) {
    // Null offsets make the kernel advance both file positions, so each call goes on where the
    // last one stopped, until 0 marks the end.
    ssize_t n = copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    ok = n >= 0;
    if (n <= 0) {
      break;
    }
  }
  ok = ok && fdatasync(out) == 0;
  if (out >= 0) {
    ok = close(out) == 0 && ok;
  }
  close(in);
  return ok;
}

std::string slot_id(size_t k) { return record(k).id; }

size_t live_slot(size_t n) {
  // The lowest bit makes the slot odd, as even ones have no rich data. For 10,000 entries 5000
  // becomes 5001, which is in the trash, so 5003 is returned; for 10 it is 5.
  size_t k = (n / 2) | 1;
  return trashed(k) ? k + 2 : k;
}

// Rounds the middle down to a hundred and adds one: 10,000 gives 5001, 250 gives 101 and 10 gives
// 1.
size_t trashed_slot(size_t n) { return n / 2 / 100 * 100 + 1; }

std::vector<int64_t> kess_vault_sizes(std::vector<int64_t> smallest) {
  smallest.push_back(10000);
  const char* full = getenv("KESS_BENCH_FULL_VAULT");
  if (full != nullptr && strcmp(full, "1") == 0) {
    smallest.push_back(KESS_MAX_SAVED_ENTRIES);
  }
  return smallest;
}

double file_size(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? static_cast<double>(info.st_size) : 0;
}

const Files& kess_files(size_t n, const std::string& name,
                        const Change& change) {
  static std::map<std::string, Files> made;
  std::string file_name =
      "kess-" + (name.empty() ? "" : name + "-") + std::to_string(n);
  // The key is the name and the size, not |change|: a caller with a different change needs a name
  // of its own, or gets the earlier vault. References into a std::map stay valid as it grows, so
  // callers may keep the result.
  Files& out = made[file_name];
  if (!out.vault.empty() || !folder().ok()) {
    return out;
  }
  kess_vault* vault = nullptr;
  if (kess_vault_create(kPassword, &vault) != KESS_OK) {
    return out;
  }
  auto entry = std::make_unique<kess_entry>();
  bool ok = true;
  for (size_t k = 0; ok && k < n; ++k) {
    memcpy(entry.get(), &record(k), sizeof(kess_entry));
    // Runs before |change|, which therefore sees the finished record and can override any part of
    // it.
    write_rich(*entry, k, n);
    if (change) {
      change(k, *entry);
    }
    ok = kess_vault_add_entry(vault, entry.get()) == KESS_OK;
  }
  std::string path = folder().file(file_name + ".kess");
  ok = ok && kess_vault_save(vault, path.c_str()) == KESS_OK;
  kess_vault_close(vault);
  std::string password = folder().file("kess-password");
  ok = ok && write_text(password, std::string(kPassword) + "\n");
  // The paths are stored only after every step has worked, so a failed attempt leaves them empty
  // and the next call tries again.
  if (ok) {
    out = Files{path, password};
  }
  return out;
}

Baseline host_baseline(const std::string& vault,
                       const std::string& password_file, HostMode mode,
                       const std::string& id) {
  struct Shape {
    const char* name;
    const char* what;
  };
  // Indexed by HostMode, so the order must match the enum's. The name is also the command word
  // passed to the host.
  static constexpr Shape kShapes[] = {
      {"open", "open, close"},
      {"get", "open, one get_entry, close"},
      {"list", "open, basic listing + get_entry of each, close"},
      {"save", "open, save with its fsync, close"},
  };
  const Shape& shape = kShapes[static_cast<size_t>(mode)];
  bool saves = mode == HostMode::kSave;
  std::string target =
      saves ? folder().file("host-copy-" + vault.substr(vault.rfind('/') + 1))
            : vault;
  std::vector<std::string> argv = {OPEN_HOST_PATH, password_file, target,
                                   shape.name};
  if (mode == HostMode::kGet) {
    argv.push_back(id);
  }
  // Captures by value, since the step runs after this function has returned. The copy is made
  // outside the launcher and so is not part of the measured time.
  Run run = [argv, saves, vault, target](Side& side) {
    if (saves && !copy_file(vault, target)) {
      return -1.0;
    }
    Outcome outcome = run_child(argv);
    if (saves) {
      (void)unlink(target.c_str());
    }
    if (!exited_with(outcome, 0)) {
      return -1.0;
    }
    side["host_peak_rss_mib"] +=
        static_cast<double>(outcome.max_rss_kib) / 1024;
    return outcome.seconds;
  };
  std::string what = std::string("bare C host: ") + shape.what;
  return {
      std::string("host_") + shape.name, {{"open_host", what, run}}, 0, what};
}

}  // namespace kess_bench
