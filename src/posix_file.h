// Everything the vault file does with the file system: the one owner of a
// descriptor, the one retrying read and write loop, and the replacement of
// a file whole (temporary file, fsync, rename, fsync of the folder).
//
// Every descriptor is opened close-on-exec, so a host that forks and execs
// while a save or an open runs passes none of them on.
#ifndef KESSARIN_SRC_POSIX_FILE_H_
#define KESSARIN_SRC_POSIX_FILE_H_

#include "kessarin.h"

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "secure.h"

namespace kess {

// A file descriptor that is closed when the scope ends. Where a failed
// close can mean lost data, close_checked() closes it and reports.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset(int fd = -1);
  // Gives up the descriptor without closing it.
  [[nodiscard]] int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

  // Closes the descriptor once. A close that fails, EINTR included, is not
  // retried: on Linux the descriptor is gone either way.
  [[nodiscard]] bool close_checked();

 private:
  int fd_ = -1;
};

// Each is true when exactly |size| bytes went through, retrying after a
// signal; false on an error or an early end.
[[nodiscard]] bool write_all(int fd, const uint8_t* data, size_t size);
[[nodiscard]] bool pwrite_all(int fd, const uint8_t* data, size_t size,
                              off_t offset);
[[nodiscard]] bool read_exact(int fd, uint8_t* data, size_t size);
[[nodiscard]] bool pread_exact(int fd, uint8_t* data, size_t size,
                               off_t offset);

// Opens |path| for reading and gives its status in |st|. KESS_ERR_IO when
// it cannot be opened or is not a regular file. A FIFO or a device is
// opened without blocking and refused, so that no open waits for a writer.
[[nodiscard]] kess_status open_regular_file(const char* path, Fd* out,
                                            struct stat* st);

// The replacement of the file at a path by a new one, written beside it,
// synced and renamed over it: until commit() the previous file is
// untouched, after it the new one is complete on disk. The new file is
// unnamed (O_TMPFILE) where the file system allows it and gets a name only
// when commit() links it just before the rename; elsewhere it is created
// under its temporary name. That name is "<target>.tmp-XXXXXX" in the
// target's folder: the target's own name, cut to NAME_MAX - 11 bytes where
// it is longer, then ".tmp-" and six letters or digits. A symbolic link at
// the path stays a link: the file it points to is the one replaced, and the
// temporary name is made from the file's name. Unless committed, a named
// temporary file is removed when the scope ends.
class FileReplacement {
 public:
  FileReplacement() = default;
  ~FileReplacement();
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  // Finds the file |path| names. KESS_ERR_IO when it is there but is not a
  // regular file (a rename would put a file in place of a folder or a
  // device), or cannot be looked at; KESS_ERR_NOMEM.
  [[nodiscard]] kess_status find_target(const char* path);

  // Creates the new file, owner-only, then gives it the owner, group and
  // permission bits of the file it replaces, as far as the process may.
  // KESS_ERR_IO when the folder takes no new file: there is no fallback
  // that would give up the previous content first.
  [[nodiscard]] kess_status create();

  // The new file, for writing.
  int fd() const { return temp_fd_.get(); }

  // Syncs the new file, names it if it is unnamed, renames it over the
  // target and syncs the folder. KESS_ERR_IO when a step fails; after a
  // failed sync of the folder the new file is already in place. A folder
  // that cannot be synced at all (EINVAL, ENOTSUP) is no failure.
  [[nodiscard]] kess_status commit();

 private:
  MallocPtr<char> resolved_;  // realpath of a link, else null
  const char* target_ = nullptr;
  bool exists_ = false;
  struct stat target_stat_ = {};
  MallocPtr<char> temp_path_;  // its name, or where commit() will link it
  Fd temp_fd_;
  bool unnamed_ = false;    // O_TMPFILE
  bool named_ = false;      // the file has temp_path_ as its name
  bool committed_ = false;  // renamed over the target
};

}  // namespace kess

#endif  // KESSARIN_SRC_POSIX_FILE_H_
