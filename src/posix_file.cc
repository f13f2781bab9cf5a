// POSIX file work for the vault file.
#include "posix_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <time.h>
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

// The folder that holds |path|: "." for a bare name. Null when out of
// memory.
MallocPtr<char> parent_of(const char* path) {
  const char* slash = strrchr(path, '/');
  const char* dir = slash == nullptr ? "." : path;
  size_t length = slash == nullptr ? 1
                  : slash == path  ? 1
                                   : static_cast<size_t>(slash - path);
  MallocPtr<char> out(static_cast<char*>(malloc(length + 1)));
  if (out != nullptr) {
    memcpy(out.get(), dir, length);
    out.get()[length] = '\0';
  }
  return out;
}

// The folder that holds |path|, opened so that a rename in it can be made
// durable.
[[nodiscard]] kess_status open_parent(const char* path, Fd* out) {
  MallocPtr<char> dir = parent_of(path);
  if (dir == nullptr) {
    return KESS_ERR_NOMEM;
  }
  out->reset(open(dir.get(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return out->valid() ? KESS_OK : KESS_ERR_IO;
}

// The temporary name "<target>.tmp-XXXXXX", beside the target so that the
// rename cannot cross file systems, with the six X still to be filled in. A
// target name too long to take the suffix is cut to NAME_MAX - 11 bytes in
// the temporary name, so that every name the folder accepts can be saved
// through a temporary file. Null when out of memory.
constexpr char kTempSuffix[] = ".tmp-XXXXXX";
constexpr size_t kTempRandom = 6;

MallocPtr<char> temp_name_for(const char* target) {
  constexpr size_t kMaxBase = NAME_MAX - (sizeof kTempSuffix - 1);
  const char* slash = strrchr(target, '/');
  size_t dir_length =
      slash == nullptr ? 0 : static_cast<size_t>(slash - target) + 1;
  size_t base_length = strlen(target + dir_length);
  if (base_length > kMaxBase) {
    base_length = kMaxBase;
  }
  size_t bytes = 0;
  if (__builtin_add_overflow(dir_length, base_length, &bytes) ||
      __builtin_add_overflow(bytes, sizeof kTempSuffix, &bytes)) {
    return nullptr;
  }
  MallocPtr<char> name(static_cast<char*>(malloc(bytes)));
  if (name != nullptr) {
    memcpy(name.get(), target, dir_length + base_length);
    memcpy(name.get() + dir_length + base_length, kTempSuffix,
           sizeof kTempSuffix);
  }
  return name;
}

// Fills the six X at the end of |name| with letters and digits, as
// mkostemp does. The name need only be unlikely to exist: a clash is
// retried.
void fill_temp_name(char* name) {
  static constexpr char kLetters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[kTempRandom];
  if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) !=
      static_cast<ssize_t>(sizeof bytes)) {
    struct timespec now = {};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t mix = static_cast<uint64_t>(now.tv_nsec) ^
                   static_cast<uint64_t>(now.tv_sec) << 30 ^
                   static_cast<uint64_t>(getpid()) << 40;
    for (unsigned char& byte : bytes) {
      mix = mix * 6364136223846793005u + 1442695040888963407u;
      byte = static_cast<unsigned char>(mix >> 56);
    }
  }
  char* x = name + strlen(name) - kTempRandom;
  for (size_t i = 0; i < kTempRandom; ++i) {
    x[i] = kLetters[bytes[i] % (sizeof kLetters - 1)];
  }
}

// Gives an unnamed file (O_TMPFILE) the name |name| beside its target.
// /proc/self/fd works for every process; AT_EMPTY_PATH is the way without
// /proc, where the kernel allows it. 0 or an errno value.
[[nodiscard]] int link_unnamed(int fd, const char* name) {
  char proc[32];
  snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  if (linkat(AT_FDCWD, proc, AT_FDCWD, name, AT_SYMLINK_FOLLOW) == 0) {
    return 0;
  }
  if (errno != ENOENT) {
    return errno;
  }
  return linkat(fd, "", AT_FDCWD, name, AT_EMPTY_PATH) == 0 ? 0 : errno;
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

bool pread_exact(int fd, uint8_t* data, size_t size, off_t offset) {
  return transfer_all(size, [&](size_t done) {
    return pread(fd, data + done, size - done,
                 offset + static_cast<off_t>(done));
  });
}

kess_status open_regular_file(const char* path, Fd* out, struct stat* st) {
  Fd file(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file.valid() || fstat(file.get(), st) != 0 || !S_ISREG(st->st_mode)) {
    return KESS_ERR_IO;
  }
  int flags = fcntl(file.get(), F_GETFL);
  if (flags < 0 || fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return KESS_ERR_IO;
  }
  out->reset(file.release());
  return KESS_OK;
}

FileReplacement::~FileReplacement() {
  temp_fd_.reset();
  if (named_ && !committed_) {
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
  MallocPtr<char> name = temp_name_for(target_);
  if (name == nullptr) {
    return KESS_ERR_NOMEM;
  }
  // Unnamed where the file system allows it: until commit() links it, a
  // killed save leaves nothing behind.
  MallocPtr<char> dir = parent_of(target_);
  if (dir == nullptr) {
    return KESS_ERR_NOMEM;
  }
  // Without /proc an unnamed file could not be linked by an unprivileged
  // process.
  if (access("/proc/self/fd", X_OK) == 0) {
    temp_fd_.reset(open(dir.get(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  } else {
    errno = EOPNOTSUPP;
  }
  if (temp_fd_.valid()) {
    unnamed_ = true;
  } else if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
    // No O_TMPFILE here (EISDIR from a kernel that predates it): a named
    // temporary file, removed unless committed.
    temp_fd_.reset(mkostemp(name.get(), O_CLOEXEC));
    if (!temp_fd_.valid()) {
      return errno == ENOMEM ? KESS_ERR_NOMEM : KESS_ERR_IO;
    }
    named_ = true;
  } else {
    // A folder that takes no new file (not writable, full) fails the save:
    // the previous file is never rewritten in place.
    return errno == ENOMEM ? KESS_ERR_NOMEM : KESS_ERR_IO;
  }
  temp_path_ = std::move(name);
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
  if (unnamed_) {
    // Named only now that it is complete, just before the rename.
    int error = EEXIST;
    for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
      fill_temp_name(temp_path_.get());
      error = link_unnamed(temp_fd_.get(), temp_path_.get());
    }
    if (error != 0) {
      return error == ENOMEM ? KESS_ERR_NOMEM : KESS_ERR_IO;
    }
    named_ = true;
  }
  // The rename follows the link at once: a kill between the two is the only
  // one that leaves the new file behind under its temporary name.
  if (rename(temp_path_.get(), target_) != 0) {
    return KESS_ERR_IO;
  }
  committed_ = true;
  // The new file is in place. Its data is synced, so a failed close loses
  // nothing; it is reported all the same. A file system that cannot sync a
  // folder says so with EINVAL or ENOTSUP; the rename then stands as it is.
  if (!temp_fd_.close_checked()) {
    return KESS_ERR_IO;
  }
  while (fsync(dir.get()) != 0) {
    if (errno == EINVAL || errno == ENOTSUP || errno == EOPNOTSUPP) {
      break;
    }
    if (errno != EINTR) {
      return KESS_ERR_IO;
    }
  }
  return dir.close_checked() ? KESS_OK : KESS_ERR_IO;
}

}  // namespace kess
