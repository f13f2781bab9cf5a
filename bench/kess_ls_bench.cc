// kess ls and search on a big vault, and kess import --dry-run of big CSV
// files, as a person runs them: the kess binary
// as a child process, each run paired with the library's own open of the
// same file in this process. The targets: kess ls within 1.3 x that open,
// with a peak RSS within 1.2 x the file. The overhead_s counter is kess's
// time beyond the open (start-up, listing, output, close, exit).
//
// The records are the fixtures' with kess's own extension area, so that the
// listing decodes rich data as in a vault kess has been used on: half of
// them have none, the others two tags and an earlier password, and one in
// fifty of those is in the trash.
//
// Peak RSS is the child's ru_maxrss. Linux carries the peak of the memory
// image that a process replaces at exec into that maximum, so a child
// spawned from this process, which holds big vaults, would report at least
// this process's own peak. The children are therefore started by a launcher
// forked at registration, while this process is still small; it runs each
// one and sends back its wall time, exit status and ru_maxrss.
#include "kessarin.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "families.h"
#include "fixtures.h"

namespace kess_bench {
namespace {

// ---- The launcher -------------------------------------------------------

struct Outcome {
  double seconds = -1;
  int status = -1;
  long max_rss_kib = 0;
};

// Moves |size| bytes with |step| (read or write), retrying after a signal.
template <class Byte, class Step>
bool transfer_all(Byte* at, size_t size, Step step) {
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

// Runs one command line, NUL-separated in |packed|, with standard input and
// output on /dev/null; standard error stays this process's.
Outcome launch(const std::string& packed) {
  std::vector<char*> argv;
  std::string text = packed;
  for (size_t at = 0; at < text.size(); at += strlen(&text[at]) + 1) {
    argv.push_back(&text[at]);
  }
  argv.push_back(nullptr);
  Outcome outcome;
  double start = now_seconds();
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    if (null < 0 || dup2(null, STDIN_FILENO) < 0 ||
        dup2(null, STDOUT_FILENO) < 0) {
      _exit(126);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (pid < 0) {
    return outcome;
  }
  struct rusage usage {};
  if (wait4(pid, &outcome.status, 0, &usage) != pid) {
    return outcome;
  }
  outcome.seconds = now_seconds() - start;
  outcome.max_rss_kib = usage.ru_maxrss;
  return outcome;
}

// The launcher's side of the pipes: a length, then the packed command line;
// an Outcome back. Ends when this process closes its end.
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
    Outcome outcome = launch(packed);
    if (!write_all(replies, &outcome, sizeof outcome)) {
      _exit(0);
    }
  }
}

class Launcher {
 public:
  Launcher() {
    int to_launcher[2];
    int from_launcher[2];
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
      close(requests_);
      close(replies_);
      waitpid(pid_, nullptr, 0);
    }
  }
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  Outcome run(const std::vector<std::string>& argv) const {
    std::string packed;
    for (const std::string& arg : argv) {
      packed.append(arg);
      packed.push_back('\0');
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

// kess's rich data for slot k, in its area layout: magic, version,
// length, one CBOR map.
void write_rich(kess_entry& entry, size_t k) {
  memset(entry.extension_b, 0, sizeof entry.extension_b);
  if (k % 2 == 0) {
    return;
  }
  bool trashed = k % 100 == 1;
  std::vector<uint8_t> map;
  cbor_head(map, 5, trashed ? 3 : 2);
  cbor_text(map, "tags");
  cbor_head(map, 4, 2);
  cbor_text(map, "work");
  cbor_text(map, "site" + std::to_string(k % 7));
  cbor_text(map, "history");
  cbor_head(map, 4, 1);
  cbor_head(map, 5, 2);
  cbor_text(map, "password");
  std::string old = "earlier password " + std::to_string(k);
  cbor_head(map, 2, old.size());
  map.insert(map.end(), old.begin(), old.end());
  cbor_text(map, "changed");
  cbor_head(map, 0, 1600000000 + k);
  if (trashed) {
    cbor_text(map, "trashed");
    cbor_head(map, 0, 1700000000 + k);
  }
  uint8_t* area = entry.extension_b;
  memcpy(area, "KSRD", 4);
  area[4] = 1;
  area[5] = 0;
  for (int i = 0; i < 4; ++i) {
    area[6 + i] = static_cast<uint8_t>(map.size() >> (8 * i));
  }
  memcpy(area + 10, map.data(), map.size());
}

// The vault file of n such records and a file with its master password;
// empty when they cannot be made. The vault is closed once saved, so that
// it takes no memory during the runs.
struct Files {
  std::string vault;
  std::string password;
};

const Files& files(size_t n) {
  static std::map<size_t, Files> made;
  Files& out = made[n];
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
    write_rich(*entry, k);
    ok = kess_vault_add_entry(vault, entry.get()) == KESS_OK;
  }
  std::string path = folder().file("kess-ls-" + std::to_string(n) + ".kess");
  ok = ok && kess_vault_save(vault, path.c_str()) == KESS_OK;
  kess_vault_close(vault);
  std::string password = folder().file("kess-ls-password");
  FILE* file = fopen(password.c_str(), "w");
  ok = ok && file != nullptr && fprintf(file, "%s\n", kPassword) > 0;
  if (file != nullptr) {
    ok = fclose(file) == 0 && ok;
  }
  // kess refuses a password file that others may read.
  ok = ok && chmod(password.c_str(), 0600) == 0;
  if (ok) {
    out = Files{path, password};
  }
  return out;
}

// ---- The benchmarks -----------------------------------------------------

struct Command {
  const char* family;
  const char* what;
  std::vector<std::string> args;  // after the vault
  double target;                  // at 10,000 entries; 0: none
};

const Command kCommands[] = {
    {"ls", "kess ls", {"ls"}, 1.3},
    {"ls_json", "kess ls --json", {"ls", "--json"}, 0},
    {"search", "kess search bank", {"search", "bank"}, 0},
};

void pair_kess(benchmark::State& state, const Command& command) {
  size_t n = static_cast<size_t>(state.range(0));
  const Files& made = files(n);
  if (made.vault.empty() || !launcher()) {
    state.SkipWithError("no vault file, or no launcher");
    return;
  }
  std::vector<std::string> argv = {KESS_BINARY_PATH, command.args[0],
                                   made.vault};
  argv.insert(argv.end(), command.args.begin() + 1, command.args.end());
  argv.insert(argv.end(), {"--password-file", made.password});
  struct stat info {};
  double file_size = stat(made.vault.c_str(), &info) == 0
                         ? static_cast<double>(info.st_size)
                         : 0;
  // The open of the same iteration gives the overhead; it runs right after.
  double last_kess = 0;
  Run kess_run = [&](Side& side) {
    Outcome outcome = launcher()->run(argv);
    if (outcome.seconds < 0 || !WIFEXITED(outcome.status) ||
        WEXITSTATUS(outcome.status) != 0 || file_size == 0) {
      return -1.0;
    }
    side["rss_ratio"] +=
        static_cast<double>(outcome.max_rss_kib) * 1024 / file_size;
    side["peak_rss_mib"] += static_cast<double>(outcome.max_rss_kib) / 1024;
    last_kess = outcome.seconds;
    return outcome.seconds;
  };
  Step open_step{"vault_open", "kess_vault_open, in this process",
                 [&](Side& side) {
                   kess_vault* vault = nullptr;
                   double start = now_seconds();
                   kess_status status =
                       kess_vault_open(kPassword, made.vault.c_str(), &vault);
                   double seconds = now_seconds() - start;
                   kess_vault_close(vault);
                   if (status != KESS_OK) {
                     return -1.0;
                   }
                   side["overhead_s"] += last_kess - seconds;
                   return seconds;
                 }};
  double target = n == 10000 ? command.target : 0;
  std::string more =
      "overhead_s: its time beyond the open vs open_s (the library's open)";
  if (target > 0) {
    more = "rss = file_size (peak RSS over the file's size) <= 1.2; " + more;
  }
  paired(state, command.what, kess_run, {{"open", {open_step}, target}}, more);
}

// ---- import --dry-run of big CSV files ------------------------------------
//
// Three shapes of the same size: rows of a Bitwarden export with long notes
// (every one read), rows with 1,700 custom fields each (every one read),
// and a generic CSV whose one field is the whole file (refused, exit 7, as
// soon as it passes what an entry holds). Each takes
// time in proportion to the file: the baseline is the bare read() of the
// same file plus the library's open of the empty vault that the import
// checks against (its key derivation included).

enum class CsvShape { kRows, kManyFields, kOneField };

// A CSV of |mib| MiB of |shape|; empty when it cannot be written.
const std::string& csv_file(size_t mib, CsvShape shape) {
  static std::map<std::pair<size_t, CsvShape>, std::string> made;
  std::string& path = made[{mib, shape}];
  if (!path.empty() || !folder().ok()) {
    return path;
  }
  size_t size = mib << 20;
  std::string text;
  text.reserve(size + 256);
  if (shape == CsvShape::kOneField) {
    text = "Title,Password,Notes\nbig,pw,\"";
    text.append(size - text.size() - 2, 'n');
    text.append("\"\n");
  } else if (shape == CsvShape::kManyFields) {
    text =
        "folder,favorite,type,name,notes,fields,reprompt,login_uri,"
        "login_username,login_password,login_totp\n";
    std::string fields;
    for (size_t f = 0; f < 1700; ++f) {
      // Appended piece by piece: a chain of + trips g++ 12's -Wrestrict
      // false positive inside char_traits at -O3.
      if (f != 0) {
        fields.push_back('\n');
      }
      fields.append("f");
      fields.append(std::to_string(f));
      fields.append(": v");
    }
    for (size_t k = 0; text.size() < size; ++k) {
      text += "work,,login,site " + std::to_string(k) + ",,\"" + fields +
              "\",0,,user,pw,\n";
    }
  } else {
    text =
        "folder,favorite,type,name,notes,fields,reprompt,login_uri,"
        "login_username,login_password,login_totp\n";
    // A long note keeps the rows fewer than a vault file holds at 100 MiB.
    const std::string note(2400, 'o');
    for (size_t k = 0; text.size() < size; ++k) {
      std::string n = std::to_string(k);
      text += "work,,login,\"Site " + n + ", main\",\"" + note + "\nend\"," +
              "\"pin: " + n + "\",0,https://site" + n + ".example/login,user" +
              n + ",\"pass\"\"word " + n + "\",JBSWY3DPEHPK3PXP\n";
    }
  }
  std::string name =
      folder().file("import-" + std::to_string(mib) +
                    (shape == CsvShape::kRows         ? "-rows.csv"
                     : shape == CsvShape::kManyFields ? "-many-fields.csv"
                                                      : "-one-field.csv"));
  FILE* file = fopen(name.c_str(), "w");
  bool ok = file != nullptr &&
            fwrite(text.data(), 1, text.size(), file) == text.size();
  if (file != nullptr) {
    ok = fclose(file) == 0 && ok;
  }
  if (ok) {
    path = name;
  }
  return path;
}

void pair_import(benchmark::State& state, CsvShape shape) {
  size_t mib = static_cast<size_t>(state.range(0));
  const Files& vault = files(0);
  const std::string& csv = csv_file(mib, shape);
  if (vault.vault.empty() || csv.empty() || !launcher()) {
    state.SkipWithError("no vault file, no CSV file, or no launcher");
    return;
  }
  int expected = shape == CsvShape::kOneField ? 7 : 0;
  std::vector<std::string> argv = {
      KESS_BINARY_PATH, "import",          vault.vault,   csv,
      "--dry-run",      "--password-file", vault.password};
  Run import_run = [&](Side&) {
    Outcome outcome = launcher()->run(argv);
    if (outcome.seconds < 0 || !WIFEXITED(outcome.status) ||
        WEXITSTATUS(outcome.status) != expected) {
      return -1.0;
    }
    return outcome.seconds;
  };
  auto buffer = std::make_shared<std::vector<char>>(mib << 20);
  Step read_step{"csv_read", "read() of the CSV file", [&, buffer](Side&) {
                   double start = now_seconds();
                   int fd = open(csv.c_str(), O_RDONLY | O_CLOEXEC);
                   bool ok =
                       fd >= 0 && read_all(fd, buffer->data(), buffer->size());
                   if (fd >= 0) {
                     close(fd);
                   }
                   benchmark::ClobberMemory();
                   return ok ? now_seconds() - start : -1.0;
                 }};
  Step open_step{"vault_open", "kess_vault_open of the empty vault",
                 [&](Side&) {
                   kess_vault* handle = nullptr;
                   double start = now_seconds();
                   kess_status status =
                       kess_vault_open(kPassword, vault.vault.c_str(), &handle);
                   double seconds = now_seconds() - start;
                   kess_vault_close(handle);
                   return status == KESS_OK ? seconds : -1.0;
                 }};
  std::string what =
      "kess import --dry-run of " + std::to_string(mib) +
      (shape == CsvShape::kRows         ? " MiB of Bitwarden rows"
       : shape == CsvShape::kManyFields ? " MiB of rows of 1,700 fields"
                                        : " MiB, one field (refused)");
  paired(state, what, import_run, {{"read_open", {read_step, open_step}}});
}

}  // namespace

void register_kess_commands(const Registry& registry) {
  // Forked now, while this process is small (see the top of the file).
  launcher() = std::make_unique<Launcher>();
  for (const Command& command : kCommands) {
    registry.add(
        "pair/kess_" + std::string(command.family), {1000, 10000},
        Clock::kManual,
        [&command](benchmark::State& s) { pair_kess(s, command); }, "");
  }
  // Sizes in MiB.
  registry.add(
      "pair/kess_import_rows", {10, 100}, Clock::kManual,
      [](benchmark::State& s) { pair_import(s, CsvShape::kRows); }, "", 1);
  registry.add(
      "pair/kess_import_many_fields", {10, 100}, Clock::kManual,
      [](benchmark::State& s) { pair_import(s, CsvShape::kManyFields); }, "",
      1);
  registry.add(
      "pair/kess_import_one_field", {10, 100}, Clock::kManual,
      [](benchmark::State& s) { pair_import(s, CsvShape::kOneField); }, "", 1);
}

}  // namespace kess_bench
