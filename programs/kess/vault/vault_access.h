// The library calls kess makes on a vault, each turned into a Failure with a
// message a person can act on: opening, creating, saving and listing.
#ifndef KESS_PROGRAMS_KESS_VAULT_ACCESS_H_
#define KESS_PROGRAMS_KESS_VAULT_ACCESS_H_

#include "kessarin.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/errors.h"
#include "entries/entry_refs.h"
#include "secrets/secret.h"
#include "vault/vault.h"
#include "vault/vault_key.h"
#include "vault/vault_lock.h"

namespace kess_cli {

// Starts the library's crypto (kess_crypto_init: OpenSSL's configuration,
// algorithms and seeded generator) once per process, before the first
// library call that needs it. A run that ends before that (--version, a
// usage error, a vault that is not there) never pays for OpenSSL's start.
void start_crypto();

using VaultHandle = std::unique_ptr<Vault>;

// Refuses, before any password is asked, a vault path that is missing, a
// folder or unreadable.
void check_vault_readable(const std::string& path);
// Refuses, before any password is asked, a path where a new vault cannot
// go: one that exists, or whose folder is missing or not writable.
void check_vault_creatable(const std::string& path);

// The vault file at |path|, opened in this process.
VaultHandle open_vault_file(const std::string& path, const Secret& password);
// open_vault_file, but a wrong master password gives nothing back, for the
// caller that has other passwords to try.
VaultHandle open_vault_file_if_password(const std::string& path,
                                        const Secret& password);
VaultHandle create_vault(const Secret& password);
// Saves through the library, which replaces the file only once the new
// content is complete and on disk. Takes no lock and checks nothing: a
// change to a vault goes through a VaultWriter.
void save_vault(const Vault& vault, const std::string& path);

// A vault that the command line did not name: each save of it says on
// standard error which file it was, followed by |origin|, since the user
// may not know which file that is.
void name_saves_of(const std::string& path, const std::string& origin);

// The refusal of a save over a file that is no longer the one read.
Failure changed_since_read(const std::string& path);

// Every change to a vault goes through one VaultWriter: it holds the
// vault's lock from before the file is read until after the new file is in
// place, and commit() refuses to replace a file that is no longer the one
// that was read.
class VaultWriter {
 public:
  // Takes the lock on |path|, waiting up to |wait_seconds| for another
  // writer to finish; fails with kExitBusy after that. Then removes the
  // temporary files that killed saves of this vault left.
  VaultWriter(std::string path, double wait_seconds);
  // Git's merge driver writes into a temporary file of git's own, which
  // only git and this process know of: locking it would only leave a lock
  // file in the work tree. The changed-underneath check still applies.
  struct PrivateFile {};
  VaultWriter(std::string path, PrivateFile);
  ~VaultWriter();
  VaultWriter(const VaultWriter&) = delete;
  VaultWriter& operator=(const VaultWriter&) = delete;

  const std::string& path() const { return path_; }
  // Reads the vault under the lock and remembers which file it was. A
  // second read, after the first has been let go, must find the same file
  // (kExitChanged otherwise).
  VaultHandle open(const Secret& password);
  // open() through |key|: the agent's connection for the change is made
  // here, under the lock.
  VaultHandle open(VaultKey& key);
  // Saves |vault| over the path, durably, if the path still holds the file
  // that open() read (or, with no open(), still holds nothing); otherwise
  // saves nothing and fails with kExitChanged. After the save, the vault's
  // history in git gets its commit where the repository asks for one
  // (vault/git_history.h).
  void commit(const Vault& vault);

 private:
  VaultHandle open_with(const std::function<VaultHandle()>& read);

  std::string path_;
  std::string target_;  // the file a save replaces: path_, links resolved
  std::optional<VaultLock> lock_;  // empty for a PrivateFile
  bool opened_ = false;
  FileIdentity read_;  // the file open() read
  // The ids of the records changed through the vaults open() gave.
  std::shared_ptr<std::vector<std::string>> changed_ids_ =
      std::make_shared<std::vector<std::string>>();
};

// Every entry, in vault order.
EntryList list_entries(const Vault& vault);
EntryRefs refs_of(const EntryList& list);
// How many entries the vault file at |path| holds as its size tells, read
// before it is opened: every record takes KESS_ENTRY_SIZE bytes after the
// file's header. Nothing when the size is no whole vault file's. The count
// is not authenticated: it serves only to refuse early what the opened
// vault would refuse too.
std::optional<size_t> entries_by_file_size(const std::string& path);

// A fresh id from the library's generator; refuses the nil id that it
// writes when the random generator fails.
void new_id(kess_entry& entry);

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_VAULT_ACCESS_H_
