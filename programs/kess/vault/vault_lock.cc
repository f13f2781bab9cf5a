#include "vault/vault_lock.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string_view>
#include <thread>

#include "cli/errors.h"
#include "output/render.h"
#include "sys/file_util.h"
#include "sys/io.h"
#include "sys/private_file.h"

namespace kess_cli {
namespace {

constexpr std::string_view kLockSuffix = ".lock";
// The library names its temporary file "<name>.tmp-" and six characters
// that mkostemp picks, shortening the name so that the whole fits NAME_MAX.
constexpr std::string_view kTempInfix = ".tmp-";
constexpr size_t kTempRandomLength = 6;
// A save is over within seconds; a temporary file untouched for this long
// belongs to a save that was killed.
constexpr int64_t kStaleSeconds = 60;

struct CloseDir {
  void operator()(DIR* dir) const { closedir(dir); }
};

struct FreeText {
  void operator()(char* text) const { free(text); }
};

// |path| split into its folder part (with the slash) and its last name.
std::pair<std::string, std::string> split_name(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return {"", path};
  }
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

// The first |room| bytes of |name|, as the library cuts a long name.
std::string cut(const std::string& name, size_t room) {
  return name.size() > room ? name.substr(0, room) : name;
}

bool is_temp_random(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9');
}

// Whether |name| is "<prefix>.tmp-" and six letters or digits.
bool is_temp_name(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + kTempInfix.size() + kTempRandomLength ||
      name.substr(0, prefix.size()) != prefix ||
      name.substr(prefix.size(), kTempInfix.size()) != kTempInfix) {
    return false;
  }
  std::string_view random = name.substr(prefix.size() + kTempInfix.size());
  return std::all_of(random.begin(), random.end(), is_temp_random);
}

std::string busy_message(const std::string& target, const std::string& lock,
                         double wait_seconds) {
  char waited[64] = "once";
  if (wait_seconds > 0) {
    snprintf(waited, sizeof waited, "for %g s", wait_seconds);
  }
  return "vault is busy: another writer of " + for_terminal(target) +
         " holds its lock " + for_terminal(lock) + " (tried " + waited +
         "; --wait SECONDS waits longer)";
}

// Why a lock file that exists, described by |info|, cannot be opened.
std::string locked_out_reason(const struct stat& info) {
  char mode[8];
  snprintf(mode, sizeof mode, "%04o",
           static_cast<unsigned>(info.st_mode & 07777));
  if (info.st_uid == geteuid()) {
    return std::string("permission denied (mode ") + mode + ")";
  }
  std::string owner = "uid " + std::to_string(info.st_uid);
  struct passwd entry {};
  struct passwd* found = nullptr;
  char buffer[4096];
  if (getpwuid_r(info.st_uid, &entry, buffer, sizeof buffer, &found) == 0 &&
      found != nullptr) {
    owner = "user " + std::string(found->pw_name) + " (" + owner + ")";
  }
  return "it belongs to " + owner + " (mode " + mode + "), and uid " +
         std::to_string(geteuid()) + " may not open it";
}

}  // namespace

FileIdentity identify_file(const std::string& path) {
  FileIdentity identity;
  // Non-blocking, so that a FIFO at the path cannot hang the command.
  Descriptor file(
      open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) {
    int error = errno;
    struct stat link {};
    if (error == ENOENT && lstat(path.c_str(), &link) != 0) {
      return identity;  // nothing there, not even a dangling link
    }
    throw Failure(kExitIo, "cannot examine " + for_terminal(path) + ": " +
                               file_error_text(error));
  }
  struct stat info {};
  if (fstat(file.get(), &info) != 0) {
    throw Failure(kExitIo, "cannot examine " + for_terminal(path) + ": " +
                               file_error_text(errno));
  }
  identity.exists = true;
  identity.device = info.st_dev;
  identity.inode = info.st_ino;
  identity.size = info.st_size;
  identity.modified_seconds = info.st_mtim.tv_sec;
  identity.modified_nanoseconds = info.st_mtim.tv_nsec;
  if (S_ISREG(info.st_mode)) {
    IoResult read = pread_exact(file.get(), identity.header.data(),
                                identity.header.size(), 0);
    if (read.end == IoEnd::kError) {
      throw Failure(kExitIo, "cannot read " + for_terminal(path) + ": " +
                                 file_error_text(read.error));
    }
    identity.header_size = read.count;
  }
  return identity;
}

std::string save_target(const std::string& vault) {
  struct stat link {};
  if (lstat(vault.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) {
    return vault;
  }
  std::unique_ptr<char, FreeText> resolved(realpath(vault.c_str(), nullptr));
  return resolved == nullptr ? vault : std::string(resolved.get());
}

std::string lock_file_of(const std::string& target) {
  auto [folder, name] = split_name(target);
  return folder + cut(name, NAME_MAX - kLockSuffix.size()) +
         std::string(kLockSuffix);
}

VaultLock::VaultLock(const std::string& target, double wait_seconds)
    : path_(lock_file_of(target)) {
  // O_NOFOLLOW: a link planted at the lock's name cannot make kess create
  // or lock a file elsewhere. O_NONBLOCK: nor can a FIFO hang it.
  constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  file_.reset(open(path_.c_str(), O_RDWR | O_CREAT | kFlags, 0600));
  int error = errno;
  if (file_.get() < 0 && error == EACCES) {
    // flock needs no write
    file_.reset(open(path_.c_str(), O_RDONLY | kFlags));
    if (file_.get() < 0 && errno != ENOENT) {
      error = errno;  // else: there is none, and none can be made
    }
  }
  if (file_.get() < 0) {
    std::string folder = folder_of(path_);
    struct stat existing {};
    if ((error == EACCES || error == EPERM) &&
        lstat(path_.c_str(), &existing) == 0) {
      // The folder took the name; the file itself keeps kess out.
      throw Failure(kExitIo, "cannot open the lock file " +
                                 for_terminal(path_) + ": " +
                                 locked_out_reason(existing) +
                                 "; kess cannot take the vault's lock");
    }
    if (error == EACCES || error == EPERM || error == EROFS) {
      throw Failure(kExitIo, "cannot create the lock file " +
                                 for_terminal(path_) + ": " +
                                 file_error_text(error) + "; the folder " +
                                 for_terminal(folder) +
                                 " must be writable, since kess replaces the "
                                 "vault whole through a new file beside it");
    }
    throw Failure(kExitIo, "cannot open the lock file " + for_terminal(path_) +
                               ": " + file_error_text(error));
  }
  struct stat info {};
  if (fstat(file_.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    file_.reset();
    throw Failure(kExitIo, for_terminal(path_) +
                               " is not a regular file; kess needs that name "
                               "for the vault's lock");
  }
  // A few tries a second: a writer holds the lock for one key derivation
  // and one save.
  using Clock = std::chrono::steady_clock;
  Clock::time_point deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(wait_seconds));
  Clock::duration pause = std::chrono::milliseconds(5);
  for (;;) {
    if (flock(file_.get(), LOCK_EX | LOCK_NB) == 0) {
      return;
    }
    int failure = errno;
    if (failure == EINTR) {
      continue;
    }
    if (failure != EWOULDBLOCK) {
      file_.reset();
      throw Failure(kExitIo, "cannot lock " + for_terminal(path_) + ": " +
                                 file_error_text(failure));
    }
    Clock::time_point now = Clock::now();
    if (now >= deadline) {
      file_.reset();
      throw Failure(kExitBusy, busy_message(target, path_, wait_seconds));
    }
    std::this_thread::sleep_for(std::min(pause, deadline - now));
    pause = std::min<Clock::duration>(pause * 2, std::chrono::milliseconds(50));
  }
}

VaultLock::~VaultLock() = default;

namespace {

// Removes the entries of |folder| that |is_temp| accepts and that are
// regular files of this user, untouched for over kStaleSeconds.
template <class IsTemp>
void remove_stale_files(const std::string& folder, IsTemp is_temp) {
  std::unique_ptr<DIR, CloseDir> dir(opendir(folder.c_str()));
  if (dir == nullptr) {
    return;  // then the write says what is wrong with the folder
  }
  int dir_fd = dirfd(dir.get());
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  uid_t me = geteuid();
  while (struct dirent* found = readdir(dir.get())) {
    if (!is_temp(std::string_view(found->d_name))) {
      continue;
    }
    struct stat info {};
    if (fstatat(dir_fd, found->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(info.st_mode) || info.st_uid != me ||
        now.tv_sec - info.st_mtim.tv_sec <= kStaleSeconds) {
      continue;
    }
    (void)unlinkat(dir_fd, found->d_name, 0);
  }
}

}  // namespace

void remove_stale_temp_files(const std::string& target) {
  std::string prefix = cut(split_name(target).second,
                           NAME_MAX - kTempInfix.size() - kTempRandomLength);
  remove_stale_files(folder_of(target), [&](std::string_view name) {
    return is_temp_name(name, prefix) || is_private_temp_name(name);
  });
}

void remove_stale_temp_files_in(const std::string& folder) {
  remove_stale_files(folder, is_private_temp_name);
}

}  // namespace kess_cli
