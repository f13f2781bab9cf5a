#include "vault/vault_access.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <iostream>
#include <set>
#include <string_view>
#include <utility>

#include "cli/errors.h"
#include "entries/entry_fields.h"
#include "output/progress.h"
#include "output/render.h"
#include "sys/file_util.h"
#include "vault/git_history.h"
#include "vault/library_vault.h"

namespace kess_cli {
namespace {

// Why a file cannot be written at |path|, as far as its folder tells.
std::string write_problem(const std::string& path) {
  std::string folder = folder_of(path);
  struct stat info {};
  if (stat(folder.c_str(), &info) != 0) {
    return "folder " + for_terminal(folder) + ": " + file_error_text(errno);
  }
  if (!S_ISDIR(info.st_mode)) {
    return for_terminal(folder) + " is not a folder";
  }
  if (access(folder.c_str(), W_OK | X_OK) != 0) {
    return "folder " + for_terminal(folder) + ": " + file_error_text(errno);
  }
  return "";
}

}  // namespace

namespace {

std::string mode_text(mode_t mode) {
  char text[8];
  snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// The vault is encrypted, but a copy that others can read is theirs to
// attack offline: said once per vault and run, once it opened as a vault.
void warn_if_others_may_read(const std::string& path, const struct stat& info) {
  static std::set<std::string> warned;
  if (!S_ISREG(info.st_mode) || (info.st_mode & 077) == 0 ||
      !warned.insert(path).second) {
    return;
  }
  std::cerr << "warning: users other than its owner may read or write "
            << for_terminal(path) << " (mode " << mode_text(info.st_mode)
            << "); chmod 600 " << for_terminal(path) << " fixes that\n";
}

// The vault that name_saves_of named, and where it came from.
struct NamedVault {
  std::string path;
  std::string origin;
};

NamedVault& named_vault() {
  static NamedVault named;
  return named;
}

}  // namespace

void name_saves_of(const std::string& path, const std::string& origin) {
  named_vault() = {path, origin};
}

void check_vault_readable(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) {
    int error = errno;
    if (error == ENOENT) {
      throw Failure(kExitIo, for_terminal(path) + ": no such file (kess init " +
                                 for_terminal(path) + " creates a vault)");
    }
    throw Failure(kExitIo, for_terminal(path) + ": " + file_error_text(error));
  }
  if (S_ISDIR(info.st_mode)) {
    throw Failure(kExitIo,
                  for_terminal(path) + " is a folder, not a vault file");
  }
  if (access(path.c_str(), R_OK) != 0) {
    throw Failure(kExitIo, for_terminal(path) + ": " + file_error_text(errno));
  }
}

void check_vault_creatable(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) == 0) {
    throw Failure(kExitIo, for_terminal(path) +
                               " already exists; kess init never "
                               "replaces a file");
  }
  std::string problem = write_problem(path);
  if (!problem.empty()) {
    throw Failure(kExitIo,
                  "cannot create " + for_terminal(path) + ": " + problem);
  }
}

void start_crypto() {
  static const kess_status started = kess_crypto_init();
  check_status(started, "starting the crypto library");
}

namespace {

// Throws the failure of an open of |path| that gave |status|, not KESS_OK.
void fail_open(kess_status status, const std::string& path) {
  switch (status) {
    case KESS_ERR_IO:
      check_vault_readable(path);  // it may have gone since the first check
      throw Failure(kExitIo, for_terminal(path) +
                                 " is not a vault file, or it is cut short");
    case KESS_ERR_CRYPTO:
      throw Failure(
          kExitCrypto,
          for_terminal(path) + ": wrong master password or damaged vault file");
    default:
      check_status(status, "opening " + for_terminal(path));
  }
}

}  // namespace

VaultHandle open_vault_file_if_password(const std::string& path,
                                        const Secret& password) {
  start_crypto();
  kess_vault* vault = nullptr;
  kess_status status = KESS_OK;
  {
    ProgressWait wait("opening " + for_terminal(path));
    status = kess_vault_open(password.c_str(), path.c_str(), &vault);
  }
  if (status == KESS_OK) {
    VaultHandle handle = own_library_vault(vault);
    struct stat info {};
    if (stat(path.c_str(), &info) == 0) {
      warn_if_others_may_read(path, info);
    }
    return handle;
  }
  if (status != KESS_ERR_CRYPTO) {
    fail_open(status, path);
  }
  return nullptr;
}

VaultHandle open_vault_file(const std::string& path, const Secret& password) {
  VaultHandle vault = open_vault_file_if_password(path, password);
  if (vault == nullptr) {
    fail_open(KESS_ERR_CRYPTO, path);
  }
  return vault;
}

VaultHandle create_vault(const Secret& password) {
  start_crypto();
  kess_vault* vault = nullptr;
  check_status(kess_vault_create(password.c_str(), &vault),
               "creating the vault");
  return own_library_vault(vault);
}

namespace {

// The 80-byte header and the 4-byte entry count before the records.
constexpr uint64_t kVaultFileHead = 84;

// The size of the vault file that a save of |count| entries writes: the
// head and the records. UINT64_MAX where that does not fit, which is over
// any limit too.
uint64_t vault_file_size(uint64_t count) {
  uint64_t records = 0;
  if (__builtin_mul_overflow(count, uint64_t{KESS_ENTRY_SIZE}, &records) ||
      records > UINT64_MAX - kVaultFileHead) {
    return UINT64_MAX;
  }
  return kVaultFileHead + records;
}

// How many more files this process may open, as far as a save is concerned:
// SIZE_MAX when the limit is too high to matter. Counted without opening
// anything, since there may be no descriptor left to open /proc/self/fd.
size_t free_descriptors() {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 ||
      limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > 65536) {
    return SIZE_MAX;
  }
  size_t free = 0;
  for (rlim_t fd = 0; fd < limit.rlim_cur; ++fd) {
    if (fcntl(static_cast<int>(fd), F_GETFD) < 0) {
      ++free;
    }
  }
  return free;
}

// Why the library could not write the new file of |vault| beside |target|:
// the library gives no errno, so kess looks at what it can see itself, the
// folder, the limits of this process and the free space, and says it
// cannot tell where none of those explains the failure.
std::string save_problem(const Vault& vault, const std::string& target) {
  std::string problem = write_problem(target);
  if (!problem.empty()) {
    return ": " + problem +
           "; the folder must be writable, since kess replaces the vault "
           "whole through a new file beside it";
  }
  // The library's save opens the new file and the folder at once, besides
  // what kess holds.
  constexpr size_t kSaveDescriptors = 3;
  if (free_descriptors() < kSaveDescriptors) {
    return ": " + file_error_text(EMFILE);
  }
  uint64_t size = 0;
  try {
    size = vault_file_size(vault.entry_count());
  } catch (const Failure&) {
    size = 0;  // then the size explains nothing
  }
  struct rlimit file_size {};
  if (size > 0 && getrlimit(RLIMIT_FSIZE, &file_size) == 0 &&
      file_size.rlim_cur != RLIM_INFINITY && size > file_size.rlim_cur) {
    return ": the new vault file of " + std::to_string(size) + " bytes is " +
           file_error_text(EFBIG);
  }
  struct statvfs space {};
  if (statvfs(folder_of(target).c_str(), &space) == 0) {
    if (space.f_files > 0 && space.f_favail == 0) {
      return ": " + file_error_text(ENOSPC) + " (no free inodes)";
    }
    uint64_t free_bytes = 0;
    if (__builtin_mul_overflow(static_cast<uint64_t>(space.f_bavail),
                               static_cast<uint64_t>(space.f_frsize),
                               &free_bytes)) {
      free_bytes = UINT64_MAX;
    }
    if (size > 0 && free_bytes < size) {
      return ": " + file_error_text(ENOSPC) + " (" +
             std::to_string(free_bytes) + " bytes free, the new vault file " +
             "takes " + std::to_string(size) + ")";
    }
  }
  return " (the file system refused the new file; kess cannot tell why: a "
         "disk quota or an input/output error may be the cause)";
}

// The failure of a save of |path|, which held |before| when the save began:
// why, as far as kess can tell, and what is at the path now. A save that
// fails after its rename leaves the new file in place, so kess looks rather
// than assume that the old file is untouched.
[[noreturn]] void fail_save(kess_status status, const Vault& vault,
                            const std::string& path, const std::string& target,
                            const FileIdentity& before) {
  if (status != KESS_ERR_IO) {
    check_status(status, "saving " + for_terminal(path));
  }
  std::string message =
      "cannot save " + for_terminal(path) + save_problem(vault, target);
  FileIdentity after;
  bool known = true;
  try {
    after = identify_file(path);
  } catch (const Failure&) {
    known = false;
  }
  if (known && after == before) {
    message += before.exists ? "; the file on disk is as it was"
                             : "; no file was made";
  } else if (known && !after.exists) {
    message += "; " + for_terminal(path) + " is gone";
  } else {
    message += "; " + for_terminal(path) +
               " is no longer the file kess read: it may hold the new "
               "vault, not known to be safely on disk; check it with kess "
               "ls " +
               for_terminal(path) + " before you run the command again";
  }
  throw Failure(kExitIo, message);
}

kess_status save_with_progress(const Vault& vault, const std::string& path) {
  ProgressWait wait("saving " + for_terminal(path));
  return vault.save(path);
}

}  // namespace

void save_vault(const Vault& vault, const std::string& path) {
  FileIdentity before = identify_file(path);
  kess_status status = save_with_progress(vault, path);
  if (status != KESS_OK) {
    fail_save(status, vault, path, save_target(path), before);
  }
}

namespace {

// A writer's vault, which notes the id of every record changed through it,
// for the message of the commit that follows the save (git_history.h).
class ChangeNotingVault final : public Vault {
 public:
  ChangeNotingVault(VaultHandle vault,
                    std::shared_ptr<std::vector<std::string>> changed)
      : vault_(std::move(vault)), changed_(std::move(changed)) {}

  kess_status get_entries_basic(kess_entry_basic** entries,
                                size_t* count) const override {
    return vault_->get_entries_basic(entries, count);
  }
  kess_status get_entry(const char* id, kess_entry* out) const override {
    return vault_->get_entry(id, out);
  }
  kess_status get_entries(kess_entry** entries, size_t* count) const override {
    return vault_->get_entries(entries, count);
  }
  kess_status add_entry(const kess_entry& entry) override {
    return noted(vault_->add_entry(entry), text_of(entry.id));
  }
  kess_status update_entry(const kess_entry& entry) override {
    return noted(vault_->update_entry(entry), text_of(entry.id));
  }
  kess_status delete_entry(const char* id) override {
    return noted(vault_->delete_entry(id), id);
  }
  size_t entry_count() const override { return vault_->entry_count(); }
  kess_status save(const std::string& path) const override {
    return vault_->save(path);
  }
  EntryBox find(const std::string& given, bool trash) const override {
    return vault_->find(given, trash);
  }
  EntryBox find_to_change(const std::string& given, bool trash,
                          const std::string& path) const override {
    return vault_->find_to_change(given, trash, path);
  }
  std::vector<TitleHolder> title_holders(
      std::string_view title, std::string_view except) const override {
    return vault_->title_holders(title, except);
  }
  Listing listing(const ListingQuery& query) && override {
    return std::move(*vault_).listing(query);
  }
  WipedVector<WipedString> titles(bool trash) && override {
    return std::move(*vault_).titles(trash);
  }
  void master_password_changed(const Secret& password) override {
    vault_->master_password_changed(password);
  }

 private:
  kess_status noted(kess_status status, std::string_view id) {
    if (status == KESS_OK) {
      changed_->emplace_back(id);
    }
    return status;
  }

  VaultHandle vault_;
  std::shared_ptr<std::vector<std::string>> changed_;
};

}  // namespace

VaultWriter::VaultWriter(std::string path, double wait_seconds)
    : path_(std::move(path)),
      target_(save_target(path_)),
      lock_(std::in_place, target_, wait_seconds) {
  // Under the lock, so that no save of this vault by a kess is writing the
  // files removed; first, so that their space is free for this save.
  remove_stale_temp_files(target_);
}

VaultWriter::VaultWriter(std::string path, PrivateFile)
    : path_(std::move(path)), target_(save_target(path_)) {}

VaultWriter::~VaultWriter() = default;

Failure changed_since_read(const std::string& path) {
  return Failure(kExitChanged,
                 for_terminal(path) +
                     " changed since kess read it, so nothing was saved: "
                     "run the command again on the new file (kess merge " +
                     for_terminal(path) +
                     " OTHER folds another copy of the vault in)");
}

VaultHandle VaultWriter::open(const Secret& password) {
  return open_with([&] { return open_vault_file(path_, password); });
}

VaultHandle VaultWriter::open(VaultKey& key) {
  return open_with([&] { return key.open(path_); });
}

VaultHandle VaultWriter::open_with(const std::function<VaultHandle()>& read) {
  // The file is identified before it is read and again after: if the two
  // differ, what was read may be either. Through the agent, the agent reads
  // it again in between when another writer replaced it.
  FileIdentity before = identify_file(path_);
  if (opened_ && before != read_) {
    throw changed_since_read(path_);
  }
  VaultHandle vault = std::make_unique<ChangeNotingVault>(read(), changed_ids_);
  if (identify_file(path_) != before) {
    throw Failure(kExitChanged, for_terminal(path_) +
                                    " changed while kess read it; nothing "
                                    "saved, run the command again");
  }
  read_ = before;
  opened_ = true;
  return vault;
}

void VaultWriter::commit(const Vault& vault) {
  // Whatever replaced the file since it was read (a host of the library, a
  // sync tool or another machine, none of which take the lock) is kept, and
  // this change is not saved. The check cannot be atomic with the library's
  // rename: a file replaced while kess_vault_save writes and syncs the new
  // one is still lost. So the check is the last step before the save, and
  // the window is that one save.
  FileIdentity now = identify_file(path_);
  if (!opened_ && now.exists) {
    throw Failure(kExitChanged, for_terminal(path_) +
                                    " was created by another program since "
                                    "kess checked it; nothing saved");
  }
  if (opened_ && now != read_) {
    throw changed_since_read(path_);
  }
  kess_status status = save_with_progress(vault, path_);
  if (status != KESS_OK) {
    fail_save(status, vault, path_, target_, now);
  }
  if (!named_vault().path.empty() && named_vault().path == path_) {
    std::cerr << "saved " << for_terminal(path_) << named_vault().origin
              << '\n';
  }
  // The save keeps the file's mode, whatever it is; a mode other than the
  // owner's alone is the user's to change, and kess says so.
  struct stat info {};
  if (stat(path_.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
      (info.st_mode & 07777) != 0600) {
    std::cerr << "saved " << for_terminal(path_) << " with its mode "
              << mode_text(info.st_mode) << " kept; chmod 600 "
              << for_terminal(path_) << " keeps it to you alone\n";
  }
  // git's merge driver writes git's own temporary file, which git commits
  // itself.
  if (lock_) {
    commit_to_history(target_, *changed_ids_);
  }
}

EntryList list_entries(const Vault& vault) {
  EntryList list;
  check_status(vault.get_entries(list.out_entries(), list.out_count()),
               "listing the entries");
  return list;
}

EntryRefs refs_of(const EntryList& list) {
  EntryRefs refs;
  refs.reserve(list.size());
  for (const kess_entry& entry : list) {
    refs.push_back(&entry);
  }
  return refs;
}

std::optional<size_t> entries_by_file_size(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return std::nullopt;
  }
  uint64_t size = static_cast<uint64_t>(info.st_size);
  if (size < kVaultFileHead || (size - kVaultFileHead) % KESS_ENTRY_SIZE != 0) {
    return std::nullopt;
  }
  return static_cast<size_t>((size - kVaultFileHead) / KESS_ENTRY_SIZE);
}

void new_id(kess_entry& entry) {
  start_crypto();
  kess_generate_uuid(entry.id);
  if (text_of(entry.id) == "00000000-0000-0000-0000-000000000000") {
    throw Failure(kExitCrypto, "the random generator failed; no id was made");
  }
}

}  // namespace kess_cli
