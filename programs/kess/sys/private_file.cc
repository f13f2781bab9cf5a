#include "sys/private_file.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/errors.h"
#include "sys/file_util.h"

namespace kess_cli {
namespace {

constexpr char kVaultMagic[] = "KESSARIN";
constexpr size_t kVaultMagicSize = sizeof kVaultMagic - 1;

// The signals that end kess held back for the life of the object: one that
// arrives meanwhile takes effect once the temporary file is gone.
class HeldSignals {
 public:
  HeldSignals() {
    sigset_t held;
    sigemptyset(&held);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXFSZ}) {
      sigaddset(&held, sig);
    }
    sigprocmask(SIG_BLOCK, &held, &saved_);
  }
  ~HeldSignals() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }
  HeldSignals(const HeldSignals&) = delete;
  HeldSignals& operator=(const HeldSignals&) = delete;

 private:
  sigset_t saved_;
};

bool is_vault_file(const std::string& path);

[[noreturn]] void fail(const std::string& path, int error) {
  throw Failure(kExitIo, "cannot write " + path + ": " + strerror(error));
}

void refuse_vault(const std::string& path) {
  if (is_vault_file(path)) {
    throw Failure(kExitIo, path +
                               " is a vault file; export never replaces "
                               "one, not even with --force");
  }
}

// A name beside |path| for a temporary file: short, so that a long file
// name still leaves room, and random, so that it names nothing yet.
std::string temporary_name(const std::string& path) {
  unsigned char random[6] = {};
  if (getrandom(random, sizeof random, 0) != sizeof random) {
    fail(path, errno);
  }
  std::string name = folder_of(path) + "/.kess-export-";
  for (unsigned char byte : random) {
    char hex[3];
    snprintf(hex, sizeof hex, "%02x", byte);
    name += hex;
  }
  return name;
}

void write_and_sync(int fd, std::string_view text, const std::string& path) {
  while (!text.empty()) {
    ssize_t n = write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      fail(path, errno);
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  if (fsync(fd) != 0) {
    fail(path, errno);
  }
}

// The new name reaches the disk; a folder that cannot be synced (EINVAL)
// has nothing more to do.
void sync_folder(const std::string& path) {
  Descriptor folder(
      open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() >= 0) {
    (void)fsync(folder.get());
  }
}

// Gives the unnamed file |fd| the name |name|; 0 or an errno value.
// Linking by descriptor needs /proc, or else the right to link any file.
// kLinkUnavailable: neither is there.
constexpr int kLinkUnavailable = -1;
int link_unnamed(int fd, const std::string& name) {
  std::string by_proc = "/proc/self/fd/" + std::to_string(fd);
  if (linkat(AT_FDCWD, by_proc.c_str(), AT_FDCWD, name.c_str(),
             AT_SYMLINK_FOLLOW) == 0) {
    return 0;
  }
  int error = errno;
  struct stat info {};
  if (error != ENOENT || lstat(by_proc.c_str(), &info) == 0) {
    return error;
  }
  if (linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0) {
    return 0;
  }
  error = errno;
  return error == EPERM || error == ENOENT ? kLinkUnavailable : error;
}

// Replaces |path| by the complete file that |link_to| can give any name:
// under a fresh temporary name first, then renamed over |path|, which the
// vault check just before leaves as short a window as it can. False when
// |link_to| gives kLinkUnavailable.
template <class LinkTo>
bool replace_with(const std::string& path, LinkTo link_to) {
  HeldSignals held;
  std::string temp;
  for (int attempt = 0;; ++attempt) {
    temp = temporary_name(path);
    int error = link_to(temp);
    if (error == 0) {
      break;
    }
    if (error == kLinkUnavailable) {
      return false;
    }
    if (error != EEXIST || attempt == 100) {
      fail(path, error);
    }
  }
  try {
    refuse_vault(path);
  } catch (...) {
    unlink(temp.c_str());
    throw;
  }
  if (rename(temp.c_str(), path.c_str()) != 0) {
    int error = errno;
    unlink(temp.c_str());
    fail(path, error);
  }
  return true;
}

void refuse_existing(const std::string& path) {
  throw Failure(kExitIo, path + " already exists; --force replaces it");
}

// The unnamed way; false when this file system or system has none.
bool write_unnamed(const std::string& path, std::string_view text,
                   bool replace) {
  Descriptor file(
      open(folder_of(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (file.get() < 0) {
    int error = errno;
    if (error == EISDIR || error == EOPNOTSUPP || error == EINVAL) {
      return false;
    }
    fail(path, error);
  }
  write_and_sync(file.get(), text, path);
  if (replace) {
    return replace_with(path, [&](const std::string& name) {
      return link_unnamed(file.get(), name);
    });
  }
  int error = link_unnamed(file.get(), path);
  if (error == kLinkUnavailable) {
    return false;
  }
  if (error == EEXIST) {
    refuse_existing(path);
  }
  if (error != 0) {
    fail(path, error);
  }
  return true;
}

void write_named(const std::string& path, std::string_view text, bool replace) {
  HeldSignals held;
  std::string temp = folder_of(path) + "/.kess-export-XXXXXX";
  Descriptor file(mkostemp(temp.data(), O_CLOEXEC));
  if (file.get() < 0) {
    fail(path, errno);
  }
  try {
    write_and_sync(file.get(), text, path);
    if (file.close_now() != 0) {
      fail(path, errno);
    }
    if (replace) {
      (void)replace_with(path, [&](const std::string& name) {
        return link(temp.c_str(), name.c_str()) == 0 ? 0 : errno;
      });
    } else if (link(temp.c_str(), path.c_str()) != 0) {
      if (errno == EEXIST) {
        refuse_existing(path);
      }
      fail(path, errno);
    }
  } catch (...) {
    unlink(temp.c_str());
    throw;
  }
  unlink(temp.c_str());
}

// True when |path| is a regular file that begins with the vault magic.
// Never blocks: a FIFO or a device is not a vault.
bool is_vault_file(const std::string& path) {
  Descriptor file(
      open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (file.get() < 0 || fstat(file.get(), &info) != 0 ||
      !S_ISREG(info.st_mode)) {
    return false;
  }
  char start[kVaultMagicSize] = {};
  size_t got = 0;
  while (got < sizeof start) {
    ssize_t n = read(file.get(), start + got, sizeof start - got);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    got += static_cast<size_t>(n);
  }
  return memcmp(start, kVaultMagic, kVaultMagicSize) == 0;
}

}  // namespace

void check_private_file_target(const std::string& path, bool replace) {
  refuse_vault(path);
  struct stat info {};
  if (!replace && lstat(path.c_str(), &info) == 0) {
    refuse_existing(path);
  }
}

void write_private_file(const std::string& path, std::string_view text,
                        bool replace) {
  check_private_file_target(path, replace);
  if (!write_unnamed(path, text, replace)) {
    write_named(path, text, replace);
  }
  sync_folder(path);
}

}  // namespace kess_cli
