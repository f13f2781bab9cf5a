#include "vault_access.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>
#include <utility>

#include "entry_fields.h"
#include "errors.h"
#include "file_util.h"

namespace kess_cli {
namespace {

// Why a file cannot be written at |path|, as far as its folder tells.
std::string write_problem(const std::string& path) {
  std::string folder = folder_of(path);
  struct stat info {};
  if (stat(folder.c_str(), &info) != 0) {
    return "folder " + folder + ": " + strerror(errno);
  }
  if (!S_ISDIR(info.st_mode)) {
    return folder + " is not a folder";
  }
  if (access(folder.c_str(), W_OK | X_OK) != 0) {
    return "folder " + folder + ": " + strerror(errno);
  }
  return "";
}

}  // namespace

void check_vault_readable(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) {
    int error = errno;
    if (error == ENOENT) {
      throw Failure(kExitIo, path + ": no such file (kess init " + path +
                                 " creates a vault)");
    }
    throw Failure(kExitIo, path + ": " + strerror(error));
  }
  if (S_ISDIR(info.st_mode)) {
    throw Failure(kExitIo, path + " is a folder, not a vault file");
  }
  if (access(path.c_str(), R_OK) != 0) {
    throw Failure(kExitIo, path + ": " + strerror(errno));
  }
}

void check_vault_creatable(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) == 0) {
    throw Failure(kExitIo, path +
                               " already exists; kess init never "
                               "replaces a file");
  }
  std::string problem = write_problem(path);
  if (!problem.empty()) {
    throw Failure(kExitIo, "cannot create " + path + ": " + problem);
  }
}

VaultHandle open_vault(const std::string& path, const Secret& password) {
  kess_vault* vault = nullptr;
  kess_status status = kess_vault_open(password.c_str(), path.c_str(), &vault);
  switch (status) {
    case KESS_OK:
      return VaultHandle(vault);
    case KESS_ERR_IO:
      check_vault_readable(path);  // it may have gone since the first check
      throw Failure(kExitIo, path + " is not a vault file, or it is cut short");
    case KESS_ERR_CRYPTO:
      throw Failure(kExitCrypto,
                    path + ": wrong master password or damaged vault file");
    default:
      check_status(status, "opening " + path);
      return nullptr;
  }
}

VaultHandle create_vault(const Secret& password) {
  kess_vault* vault = nullptr;
  check_status(kess_vault_create(password.c_str(), &vault),
               "creating the vault");
  return VaultHandle(vault);
}

namespace {

// The failure of a save of |path|, which held |before| when the save began:
// why, as far as kess can tell, and what is at the path now. A save that
// fails after its rename leaves the new file in place, so kess looks rather
// than assume that the old file is untouched.
[[noreturn]] void fail_save(kess_status status, const std::string& path,
                            const std::string& target,
                            const FileIdentity& before) {
  if (status != KESS_ERR_IO) {
    check_status(status, "saving " + path);
  }
  std::string message = "cannot save " + path;
  std::string problem = write_problem(target);
  if (!problem.empty()) {
    message += ": " + problem +
               "; the folder must be writable, since kess replaces the vault "
               "whole through a new file beside it";
  } else {
    message +=
        " (the disk may be full, or the file system refused the new file)";
  }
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
    message += "; " + path + " is gone";
  } else {
    message += "; " + path +
               " is no longer the file kess read: it may hold the new "
               "vault, not known to be safely on disk; check it with kess "
               "ls " +
               path + " before you run the command again";
  }
  throw Failure(kExitIo, message);
}

}  // namespace

void save_vault(const kess_vault* vault, const std::string& path) {
  FileIdentity before = identify_file(path);
  kess_status status = kess_vault_save(vault, path.c_str());
  if (status != KESS_OK) {
    fail_save(status, path, save_target(path), before);
  }
}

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

namespace {

Failure changed_since_read(const std::string& path) {
  return Failure(kExitChanged,
                 path +
                     " changed since kess read it, so nothing was saved: "
                     "run the command again on the new file (kess merge " +
                     path + " OTHER folds another copy of the vault in)");
}

}  // namespace

VaultHandle VaultWriter::open(const Secret& password) {
  // The file is identified before the library reads it and again after: if
  // the two differ, what the library read may be either.
  FileIdentity before = identify_file(path_);
  if (opened_ && before != read_) {
    throw changed_since_read(path_);
  }
  VaultHandle vault = open_vault(path_, password);
  if (identify_file(path_) != before) {
    throw Failure(kExitChanged, path_ +
                                    " changed while kess read it; nothing "
                                    "saved, run the command again");
  }
  read_ = before;
  opened_ = true;
  return vault;
}

void VaultWriter::commit(const kess_vault* vault) {
  // Whatever replaced the file since it was read (a host of the library, a
  // sync tool or another machine, none of which take the lock) is kept, and
  // this change is not saved. The check cannot be atomic with the library's
  // rename: a file replaced while kess_vault_save writes and syncs the new
  // one is still lost. So the check is the last step before the save, and
  // the window is that one save.
  FileIdentity now = identify_file(path_);
  if (!opened_ && now.exists) {
    throw Failure(kExitChanged, path_ +
                                    " was created by another program since "
                                    "kess checked it; nothing saved");
  }
  if (opened_ && now != read_) {
    throw changed_since_read(path_);
  }
  kess_status status = kess_vault_save(vault, path_.c_str());
  if (status != KESS_OK) {
    fail_save(status, path_, target_, now);
  }
}

EntryList list_entries(const kess_vault* vault) {
  EntryList list;
  check_status(
      kess_vault_get_entries(vault, list.out_entries(), list.out_count()),
      "listing the entries");
  return list;
}

size_t entry_count(const kess_vault* vault) {
  BasicEntryList basics;
  check_status(kess_vault_get_entries_basic(vault, basics.out_entries(),
                                            basics.out_count()),
               "counting the entries");
  return basics.size();
}

EntryRefs refs_of(const EntryList& list) {
  EntryRefs refs;
  refs.reserve(list.size());
  for (const kess_entry& entry : list) {
    refs.push_back(&entry);
  }
  return refs;
}

void new_id(kess_entry& entry) {
  kess_generate_uuid(entry.id);
  if (text_of(entry.id) == "00000000-0000-0000-0000-000000000000") {
    throw Failure(kExitCrypto, "the random generator failed; no id was made");
  }
}

}  // namespace kess_cli
