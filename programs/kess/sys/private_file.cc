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

#include <algorithm>
#include <memory>
#include <optional>

#include "cli/errors.h"
#include "output/render.h"
#include "sys/file_util.h"
#include "sys/io.h"
#include "vault/vault_lock.h"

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
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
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
  throw Failure(kExitIo, "cannot write " + for_terminal(path) + ": " +
                             file_error_text(error));
}

void refuse_vault(const std::string& path) {
  if (is_vault_file(path)) {
    throw Failure(kExitIo, for_terminal(path) +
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
  std::string name = folder_of(path) + "/" + std::string(kPrivateTempPrefix);
  for (unsigned char byte : random) {
    char hex[3];
    snprintf(hex, sizeof hex, "%02x", byte);
    name += hex;
  }
  return name;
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
  throw Failure(kExitIo,
                for_terminal(path) + " already exists; --force replaces it");
}

[[noreturn]] void refuse_named_temp(const std::string& path) {
  throw Failure(kExitIo,
                "nothing written: the file system of " +
                    for_terminal(folder_of(path)) +
                    " cannot make unnamed files, so a kill while kess writes " +
                    for_terminal(path) +
                    " could leave every password in a named temporary file "
                    "there; --unsafe-named-temp writes through one all the "
                    "same");
}

bool no_unnamed_files(int error) {
  return error == EISDIR || error == EOPNOTSUPP || error == EINVAL;
}

// Copies |size| bytes from offset |from| of |in| to offset |to| of |out|
// (the same file too, when |to| is before |from|) through one wiped
// buffer, wiped after each write; 0 or an errno value.
int copy_range(int in, uint64_t from, int out, uint64_t to, uint64_t size) {
  constexpr size_t kChunk = size_t{1} << 20;
  Secret buffer(kChunk);
  for (uint64_t done = 0; done < size;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, size - done));
    IoResult read =
        pread_exact(in, buffer.data(), n, static_cast<off_t>(from + done));
    IoResult written;
    if (read.done()) {
      written =
          pwrite_all(out, buffer.data(), n, static_cast<off_t>(to + done));
    }
    wipe_secret(buffer.data(), n);
    if (!read.done()) {
      return read.end == IoEnd::kEndOfFile ? EIO : read.error;
    }
    if (!written.done()) {
      return written.error;
    }
    done += n;
  }
  return 0;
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
  if (!read_exact(file.get(), start, sizeof start).done()) {
    return false;
  }
  return memcmp(start, kVaultMagic, kVaultMagicSize) == 0;
}

bool all_of_chars(std::string_view text, bool (*wanted)(char)) {
  for (char c : text) {
    if (!wanted(c)) {
      return false;
    }
  }
  return true;
}

bool is_letter_or_digit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9');
}

bool is_lower_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

}  // namespace

bool is_private_temp_name(std::string_view name) {
  if (name.substr(0, kPrivateTempPrefix.size()) != kPrivateTempPrefix) {
    return false;
  }
  std::string_view random = name.substr(kPrivateTempPrefix.size());
  return (random.size() == 6 && all_of_chars(random, is_letter_or_digit)) ||
         (random.size() == 12 && all_of_chars(random, is_lower_hex));
}

void check_private_file_target(const std::string& path,
                               const PrivateFileOptions& options) {
  refuse_vault(path);
  struct stat info {};
  if (!options.replace && lstat(path.c_str(), &info) == 0) {
    refuse_existing(path);
  }
  if (!options.named_temp_allowed) {
    // A probe: the unnamed file is gone again once closed. Other failures
    // are for the write itself to report.
    Descriptor probe(
        open(folder_of(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (probe.get() < 0 && no_unnamed_files(errno)) {
      refuse_named_temp(path);
    }
  }
}

struct PrivateFileWriter::Temporary {
  // Made first and let go last: a signal that comes while the named file
  // exists takes effect once it is gone.
  std::optional<HeldSignals> held;
  std::string named;  // empty for an unnamed file
  Descriptor file{-1};

  ~Temporary() {
    file.close_now();
    if (!named.empty()) {
      unlink(named.c_str());
    }
  }

  // Readable too, so that its text can still go to a named file where it
  // cannot be linked. Null where the file system has no unnamed files.
  static std::unique_ptr<Temporary> unnamed_in_folder_of(
      const std::string& path) {
    auto made = std::make_unique<Temporary>();
    made->file = Descriptor(
        open(folder_of(path).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (made->file.get() < 0) {
      int error = errno;
      if (no_unnamed_files(error)) {
        return nullptr;
      }
      fail(path, error);
    }
    return made;
  }

  static std::unique_ptr<Temporary> named_beside(const std::string& path) {
    auto made = std::make_unique<Temporary>();
    made->held.emplace();
    std::string name =
        folder_of(path) + "/" + std::string(kPrivateTempPrefix) + "XXXXXX";
    made->file = Descriptor(mkostemp(name.data(), O_CLOEXEC));
    if (made->file.get() < 0) {
      fail(path, errno);
    }
    made->named = std::move(name);
    return made;
  }
};

PrivateFileWriter::PrivateFileWriter(const std::string& path,
                                     const PrivateFileOptions& options)
    : path_(path), options_(options) {
  check_private_file_target(path, options);
  remove_stale_temp_files_in(folder_of(path));
  file_ = Temporary::unnamed_in_folder_of(path);
  if (file_ == nullptr) {
    if (!options.named_temp_allowed) {
      refuse_named_temp(path);
    }
    file_ = Temporary::named_beside(path);
  }
}

PrivateFileWriter::~PrivateFileWriter() = default;

void PrivateFileWriter::write(std::string_view piece) {
  IoResult written = write_all(file_->file.get(), piece);
  size_ += written.count;
  if (!written.done()) {
    fail(path_, written.error);
  }
}

void PrivateFileWriter::drop_front(size_t count) {
  count = static_cast<size_t>(std::min<uint64_t>(count, size_));
  if (count == 0) {
    return;
  }
  int fd = file_->file.get();
  uint64_t kept = size_ - count;
  int error = copy_range(fd, count, fd, 0, kept);
  if (error == 0 && ftruncate(fd, static_cast<off_t>(kept)) != 0) {
    error = errno;
  }
  if (error == 0 && lseek(fd, 0, SEEK_END) < 0) {
    error = errno;
  }
  if (error != 0) {
    fail(path_, error);
  }
  size_ = kept;
}

void PrivateFileWriter::finish() {
  if (fsync(file_->file.get()) != 0) {
    fail(path_, errno);
  }
  if (file_->named.empty()) {
    // An unnamed file that cannot be linked vanishes with its descriptor.
    int fd = file_->file.get();
    bool linked = true;
    if (options_.replace) {
      linked = replace_with(path_, [&](const std::string& name) {
        return link_unnamed(fd, name);
      });
    } else {
      int error = link_unnamed(fd, path_);
      if (error == EEXIST) {
        refuse_existing(path_);
      }
      if (error != 0 && error != kLinkUnavailable) {
        fail(path_, error);
      }
      linked = error == 0;
    }
    if (!linked) {
      if (!options_.named_temp_allowed) {
        refuse_named_temp(path_);
      }
      std::unique_ptr<Temporary> named = Temporary::named_beside(path_);
      int error = copy_range(fd, 0, named->file.get(), 0, size_);
      if (error == 0 && fsync(named->file.get()) != 0) {
        error = errno;
      }
      if (error != 0) {
        fail(path_, error);
      }
      file_ = std::move(named);
    }
  }
  if (!file_->named.empty()) {
    if (file_->file.close_now() != 0) {
      fail(path_, errno);
    }
    const std::string& temp = file_->named;
    if (options_.replace) {
      (void)replace_with(path_, [&](const std::string& name) {
        return link(temp.c_str(), name.c_str()) == 0 ? 0 : errno;
      });
    } else if (link(temp.c_str(), path_.c_str()) != 0) {
      if (errno == EEXIST) {
        refuse_existing(path_);
      }
      fail(path_, errno);
    }
  }
  file_.reset();
  sync_folder(path_);
}

void write_private_file(const std::string& path, std::string_view text,
                        const PrivateFileOptions& options) {
  PrivateFileWriter file(path, options);
  file.write(text);
  file.finish();
}

}  // namespace kess_cli
