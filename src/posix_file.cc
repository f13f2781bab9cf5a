// POSIX file work for the vault file.
#include "posix_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <utility>

namespace kess {
namespace {

// Repeats |step|, a read or write of the bytes from offset |done| on, until
// |size| bytes have gone through, retrying when a signal interrupts it.
// False on an error or an early end.
template <class Step>
[[nodiscard]] bool transfer_all(size_t size, Step step) {
  size_t done = 0;
  while (done < size) {
    ssize_t moved = step(done);
    if (moved < 0 && errno == EINTR) {
      continue;
    }
    if (moved <= 0) {
      return false;
    }
    done += static_cast<size_t>(moved);
  }
  return true;
}

[[nodiscard]] bool sync_fd(int fd) {
  while (fsync(fd) != 0) {
    if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

// The folder that holds |path|, opened so that a rename in it can be made
// durable.
[[nodiscard]] kess_status open_parent(const char* path, Fd* out) {
  const char* slash = strrchr(path, '/');
  if (slash == nullptr) {
    out->reset(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return out->valid() ? KESS_OK : KESS_ERR_IO;
  }
  size_t length = slash == path ? 1 : static_cast<size_t>(slash - path);
  MallocPtr<char> dir(static_cast<char*>(malloc(length + 1)));
  if (dir == nullptr) {
    return KESS_ERR_NOMEM;
  }
  memcpy(dir.get(), path, length);
  dir.get()[length] = '\0';
  out->reset(open(dir.get(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return out->valid() ? KESS_OK : KESS_ERR_IO;
}

// "<target>.tmp-XXXXXX", beside the target so that the rename cannot cross
// file systems. A target name too long to take the suffix is shortened in
// the temporary name, so that every name the folder accepts can be saved
// through a temporary file. Creates the file, owner-only and close-on-exec,
// and gives 0 or an errno value.
[[nodiscard]] int create_temp_file(const char* target, MallocPtr<char>* path,
                                   Fd* fd) {
  static constexpr char kSuffix[] = ".tmp-XXXXXX";
  constexpr size_t kMaxBase = NAME_MAX - (sizeof kSuffix - 1);
  const char* slash = strrchr(target, '/');
  size_t dir_length =
      slash == nullptr ? 0 : static_cast<size_t>(slash - target) + 1;
  size_t base_length = strlen(target + dir_length);
  if (base_length > kMaxBase) {
    base_length = kMaxBase;
  }
  size_t bytes = 0;
  if (__builtin_add_overflow(dir_length, base_length, &bytes) ||
      __builtin_add_overflow(bytes, sizeof kSuffix, &bytes)) {
    return ENAMETOOLONG;
  }
  MallocPtr<char> name(static_cast<char*>(malloc(bytes)));
  if (name == nullptr) {
    return ENOMEM;
  }
  memcpy(name.get(), target, dir_length + base_length);
  memcpy(name.get() + dir_length + base_length, kSuffix, sizeof kSuffix);
  int created = mkostemp(name.get(), O_CLOEXEC);
  if (created < 0) {
    return errno;
  }
  *path = std::move(name);
  fd->reset(created);
  return 0;
}

// Gives the new file the owner, group and permission bits of the one it
// replaces, as far as the process may change owner and group.
[[nodiscard]] bool copy_owner_and_mode(int fd, const struct stat& st) {
  if (fchown(fd, st.st_uid, st.st_gid) != 0) {
    if (errno != EPERM) {
      return false;
    }
    if (fchown(fd, static_cast<uid_t>(-1), st.st_gid) != 0 && errno != EPERM) {
      return false;
    }
  }
  // After fchown, which may clear the set-id bits.
  return fchmod(fd, st.st_mode & 07777) == 0;
}

}  // namespace

void Fd::reset(int fd) {
  if (fd_ >= 0) {
    (void)close(fd_);
  }
  fd_ = fd;
}

bool Fd::close_checked() {
  int fd = fd_;
  fd_ = -1;
  return fd >= 0 && close(fd) == 0;
}

bool write_all(int fd, const uint8_t* data, size_t size) {
  return transfer_all(
      size, [&](size_t done) { return write(fd, data + done, size - done); });
}

bool pwrite_all(int fd, const uint8_t* data, size_t size, off_t offset) {
  return transfer_all(size, [&](size_t done) {
    return pwrite(fd, data + done, size - done,
                  offset + static_cast<off_t>(done));
  });
}

bool read_exact(int fd, uint8_t* data, size_t size) {
  return transfer_all(
      size, [&](size_t done) { return read(fd, data + done, size - done); });
}

Fd open_for_reading(const char* path) {
  return Fd(open(path, O_RDONLY | O_CLOEXEC));
}

FileReplacement::~FileReplacement() {
  temp_fd_.reset();
  if (temp_path_ != nullptr && !committed_) {
    (void)unlink(temp_path_.get());
  }
}

kess_status FileReplacement::find_target(const char* path) {
  target_ = path;
  struct stat st;
  if (lstat(path, &st) != 0) {
    return errno == ENOENT ? KESS_OK : KESS_ERR_IO;
  }
  if (S_ISLNK(st.st_mode)) {
    resolved_.reset(realpath(path, nullptr));
    if (resolved_ == nullptr) {
      return errno == ENOMEM ? KESS_ERR_NOMEM : KESS_ERR_IO;
    }
    target_ = resolved_.get();
    if (stat(target_, &st) != 0) {
      return KESS_ERR_IO;
    }
  }
  if (!S_ISREG(st.st_mode)) {
    return KESS_ERR_IO;
  }
  exists_ = true;
  target_stat_ = st;
  return KESS_OK;
}

kess_status FileReplacement::create() {
  int error = create_temp_file(target_, &temp_path_, &temp_fd_);
  if (error == ENOMEM) {
    return KESS_ERR_NOMEM;
  }
  if (error != 0) {
    // The folder refuses a new name (it is not writable), but the file
    // itself may still be.
    if (exists_ && (error == EACCES || error == EPERM)) {
      in_place_ = true;
      return KESS_OK;
    }
    return KESS_ERR_IO;
  }
  if (exists_ && !copy_owner_and_mode(temp_fd_.get(), target_stat_)) {
    return KESS_ERR_IO;
  }
  return KESS_OK;
}

kess_status FileReplacement::commit() {
  if (!sync_fd(temp_fd_.get())) {
    return KESS_ERR_IO;
  }
  // Opened before the rename, so that nothing but the sync can fail after
  // the new file has taken the target's place.
  Fd dir;
  kess_status status = open_parent(target_, &dir);
  if (status != KESS_OK) {
    return status;
  }
  if (!temp_fd_.close_checked() || rename(temp_path_.get(), target_) != 0) {
    return KESS_ERR_IO;
  }
  committed_ = true;
  if (!sync_fd(dir.get()) || !dir.close_checked()) {
    return KESS_ERR_IO;
  }
  return KESS_OK;
}

kess_status FileReplacement::rewrite_in_place(const uint8_t* data,
                                              size_t size) {
  Fd out(open(target_, O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (!out.valid() || !write_all(out.get(), data, size) ||
      !sync_fd(out.get()) || !out.close_checked()) {
    return KESS_ERR_IO;
  }
  return KESS_OK;
}

}  // namespace kess
