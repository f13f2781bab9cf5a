// What the benchmarks of the kess binary share: a launcher that runs kess
// as a child and reports its wall time, exit status and peak RSS, and the
// vault files of kess's kind of records that it runs on.
//
// Peak RSS is the child's ru_maxrss. Linux carries the peak of the memory
// image that a process replaces at exec into that maximum, so a child
// spawned from this process, which holds big vaults, would report at least
// this process's own peak. The children are therefore started by a launcher
// forked at registration (start_launcher), while this process is still
// small; it runs each one and sends back what it measured.
//
// The records are the fixtures' with kess's own extension area, so that
// kess decodes rich data as in a vault it has been used on: half of them
// have none, the others two tags and an earlier password, and one in fifty
// of those is in the trash. One entry, live_slot(n), also has a TOTP
// secret.
//
// Beside kess runs the bare host, bench/open_host.c, a C program linked
// against the shared object only, through the same launcher: what any
// program that uses the library pays for the same command and kess cannot
// avoid, exec and dynamic loading, the close that wipes every record and
// the exit that unmaps them, where the library's open in this process
// leaves those out.
#ifndef KESSARIN_BENCH_KESS_CHILD_H_
#define KESSARIN_BENCH_KESS_CHILD_H_

#include "kessarin.h"

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "fixtures.h"

namespace kess_bench {

struct Outcome {
  double seconds = -1;
  int status = -1;
  long max_rss_kib = 0;
};

// Whether |outcome| is a run that ended with exit code |code|.
bool exited_with(const Outcome& outcome, int code);

// Forks the launcher; call it while this process is small.
void start_launcher();

// Runs |argv| (argv[0] a full path) with standard input and output on
// /dev/null and |env| ("NAME=VALUE") added to the environment; a negative
// time when it could not be run or when there is no launcher.
Outcome run_child(const std::vector<std::string>& argv,
                  const std::vector<std::string>& env = {});

// Moves |size| bytes to or from |fd|, retrying after a signal.
bool write_all(int fd, const void* data, size_t size);
bool read_all(int fd, void* data, size_t size);

// Copies the file |from| to |to| (replacing it) and flushes it to disk, so
// that a command run on the copy does not pay for its write-back.
bool copy_file(const std::string& from, const std::string& to);

// The vault file of n such records, with |change| applied to each record
// after it is made (when given), under |name| in the run's folder; and the
// file of its master password (mode 0600, as kess wants it). Empty when
// they cannot be made. Made once per name; the vault is closed once saved,
// so that it takes no memory during the runs.
struct Files {
  std::string vault;
  std::string password;
};
using Change = std::function<void(size_t k, kess_entry& entry)>;
const Files& kess_files(size_t n, const std::string& name = "",
                        const Change& change = nullptr);

// What the bare host does between its open and its close: nothing; one
// full record by its id; the basic listing and then every full record in
// slot order; a save to the same path, with the library's fsync calls.
enum class HostMode { kOpen, kGet, kList, kSave };

// The baseline "host_<mode>" (no target) of a command on |vault|: one run
// of the bare host with |password_file|, reading |id| for kGet. kSave runs
// on a fresh copy of |vault|, made and flushed before its run, as kess's
// changing commands do. The host's peak RSS goes to the side measurement
// host_peak_rss_mib.
Baseline host_baseline(const std::string& vault,
                       const std::string& password_file, HostMode mode,
                       const std::string& id = "");

// The id of the record of slot k.
std::string slot_id(size_t k);

// A slot of a vault of n entries that is not in the trash and has a TOTP
// secret, and one that is in the trash (n >= 2).
size_t live_slot(size_t n);
size_t trashed_slot(size_t n);

// |smallest| (the size of the smoke run), then 10,000 entries, then, with
// KESS_BENCH_FULL_VAULT=1 in the environment, the most a file holds.
std::vector<int64_t> kess_vault_sizes(std::vector<int64_t> smallest);

// Writes |text| to the file |path|, readable by its owner only, as kess
// wants a password file; false when it cannot.
bool write_text(const std::string& path, const std::string& text);

// The size of a file in bytes; 0 when it cannot be read.
double file_size(const std::string& path);

}  // namespace kess_bench

#endif  // KESSARIN_BENCH_KESS_CHILD_H_
