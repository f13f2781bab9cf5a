// What keeps two writers of one vault from losing each other's changes: the
// vault's lock file, which every kess that changes the vault holds, and the
// identity of the file it read, which tells whether anything that takes no
// lock (another host of the library, a sync tool, another machine) has
// replaced the file since. Also the clean-up of the temporary files that
// killed saves leave beside the vault.
#ifndef KESS_PROGRAMS_KESS_VAULT_LOCK_H_
#define KESS_PROGRAMS_KESS_VAULT_LOCK_H_

#include <stdint.h>
#include <sys/types.h>

#include <array>
#include <string>

#include "sys/file_util.h"

namespace kess_cli {

// Which file is at a path: its inode, its size and modification time, and
// its 80-byte header, whose IV and tag are new at every save. Two saves give
// different headers even where the file system's clock is too coarse to
// tell them apart, and a file rewritten in place keeps its inode but not its
// header.
struct FileIdentity {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t modified_seconds = 0;
  int64_t modified_nanoseconds = 0;
  size_t header_size = 0;  // under 80 for a file cut short
  std::array<unsigned char, 80> header{};
  bool operator==(const FileIdentity&) const = default;
};

// The identity of whatever |path| names now, symbolic links followed.
// Throws Failure (kExitIo) when the path cannot be examined.
FileIdentity identify_file(const std::string& path);

// The file that a save of |vault| replaces: |vault| itself or, when it is a
// symbolic link, the file it points to, as the library resolves it. The lock
// and the temporary files live beside this file.
std::string save_target(const std::string& vault);

// "<vault file name>.lock" beside |target|; a name too long to take the
// suffix is shortened, as the library shortens its temporary names.
std::string lock_file_of(const std::string& target);

// An exclusive flock on the lock file of |target|, created (mode 0600) if it
// is missing and never removed: removing it would let a second writer lock
// a new file while the first still holds the old one. The lock is released
// when this object ends, or when the process does.
class VaultLock {
 public:
  // Tries at once, then again until |wait_seconds| have passed; fails with
  // kExitBusy after that, naming the lock file.
  VaultLock(const std::string& target, double wait_seconds);
  ~VaultLock();
  VaultLock(const VaultLock&) = delete;
  VaultLock& operator=(const VaultLock&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  Descriptor file_{-1};  // its close releases the flock
};

// Removes the temporary files in the folder of |target| that a killed kess
// left: the library's of |target| ("<name>.tmp-XXXXXX") and those of
// private files (".kess-export-XXXXXX", plain text), regular files of this
// user, unchanged for over a minute. Nothing else is touched, and a file
// that cannot be removed is left. Call only while holding the vault's lock.
void remove_stale_temp_files(const std::string& target);

// Removes the stale temporary files of private files in |folder|, on the
// same terms. A write of a private file takes no lock: it needs none, since
// it writes its temporary file whole at once, and a file untouched for a
// minute belongs to no write that is still going on.
void remove_stale_temp_files_in(const std::string& folder);

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_VAULT_LOCK_H_
