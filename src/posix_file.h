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

// |path| opened for reading. Invalid when it cannot be opened.
Fd open_for_reading(const char* path);

// The replacement of the file at a path by a new one, written beside it
// under a temporary name, synced and renamed over it: until commit() the
// previous file is untouched, after it the new one is complete on disk. A
// symbolic link at the path stays a link: the file it points to is the one
// replaced. Unless committed, the temporary file is removed when the scope
// ends.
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

  // Creates the temporary file, owner-only, then gives it the owner, group
  // and permission bits of the file it replaces, as far as the process may.
  // Where the folder refuses a new name but the target exists, nothing is
  // created and in_place() becomes true.
  [[nodiscard]] kess_status create();
  bool in_place() const { return in_place_; }

  // The temporary file, for writing.
  int fd() const { return temp_fd_.get(); }

  // Syncs the temporary file and renames it over the target, then syncs the
  // folder. KESS_ERR_IO when a step fails.
  [[nodiscard]] kess_status commit();

  // Rewrites the existing target in place with |size| bytes, for a folder
  // that takes no new name. Only the writing itself can fail once the old
  // content is given up.
  [[nodiscard]] kess_status rewrite_in_place(const uint8_t* data, size_t size);

 private:
  MallocPtr<char> resolved_;  // realpath of a link, else null
  const char* target_ = nullptr;
  bool exists_ = false;
  struct stat target_stat_ = {};
  MallocPtr<char> temp_path_;
  Fd temp_fd_;
  bool committed_ = false;
  bool in_place_ = false;
};

}  // namespace kess

#endif  // KESSARIN_SRC_POSIX_FILE_H_
