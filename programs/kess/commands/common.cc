/*
 * Gets a vault's master password and opens the vault, and holds the checks made before entries are
 * added. Callers describe the vault in VaultOptions; where the agent is wanted and holds that
 * vault, it is used and the password is left unread or put off, else the password is read and the
 * file opened. Failed checks throw a Failure with its exit code, so a caller has to run them
 * before it commits.
 */
#include "commands/common.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <string_view>

#include "cli/errors.h"
#include "entries/entry_fields.h"
#include "output/render.h"
#include "secrets/secret_input.h"
#include "vault/agent_vault.h"
#include "vault/entry_finder.h"

namespace kess_cli {

Secret read_master(const VaultOptions& options) {
  return read_secret(
      master_source(options.master),
      "Master password for " + for_terminal(options.vault) + ": ", "",
      kMaxMasterPassword);
}

Secret read_new_master(const SecretSource& source, const std::string& vault) {
  Secret password =
      read_secret(source, "New master password for " + vault + ": ",
                  "Repeat the new master password: ", kMaxMasterPassword);
  if (password.empty()) {
    throw Failure(kExitUsage, "the master password is empty; nothing done");
  }
  return password;
}

bool agent_wanted(const VaultOptions& options) {
  // Unset, empty and "0" all leave the agent in use; any other value, even "false", turns it off.
  const char* refused = getenv("KESS_NO_AGENT");
  return !options.no_agent && (refused == nullptr || refused[0] == '\0' ||
                               std::string_view(refused) == "0");
}

// Commands that change the vault read the master password before they take
// the lock, so that no other writer waits while it is typed. The agent is
// only asked here whether it holds the vault, on a connection closed at
// once: a command never holds a connection to the agent while it waits for
// the lock, behind which the agent may be serving the lock's holder.
std::optional<VaultKey> master_without_blocking(const VaultOptions& options) {
  check_vault_readable(options.vault);
  // The handle from attach is a temporary, gone once the condition is evaluated. The key's
  // callback holds |options| by reference, so |options| must outlive the key.
  if (agent_wanted(options) && AgentVault::attach(options.vault) != nullptr) {
    return VaultKey::agent([&options] { return read_master(options); });
  }
  SecretSource source = master_source(options.master);
  // No file, no descriptor and no terminal: nullopt tells the caller that a password could not be
  // had, where reading one would throw.
  if (source.file.empty() && source.fd < 0 && !terminal_available()) {
    return std::nullopt;
  }
  return VaultKey(read_master(options));
}

VaultKey master_for(const VaultOptions& options) {
  std::optional<VaultKey> key = master_without_blocking(options);
  // With nothing to give the password, reading it fails with the message
  // that names the options that would.
  return key ? std::move(*key) : VaultKey(read_master(options));
}

VaultHandle open_for(const VaultOptions& options) {
  check_vault_readable(options.vault);
  if (agent_wanted(options)) {
    // A held vault is returned before any password is asked for.
    if (VaultHandle held = AgentVault::attach(options.vault)) {
      return held;
    }
  }
  return open_vault_file(options.vault, read_master(options));
}

VaultHandle open_for_import(const VaultOptions& options, bool dry_run,
                            size_t adding, std::optional<VaultWriter>& writer) {
  VaultKey master = master_for(options);
  VaultHandle vault;
  if (dry_run) {
    vault = master.open(options.vault);
  } else {
    // Emplaced only here, so after a dry run |writer| is still empty and the caller can tell that
    // there is nothing to commit.
    writer.emplace(options.vault, options.wait_seconds);
    vault = writer->open(master);
  }
  // Reaching the limit exactly is allowed: with one place left, adding 1 passes and adding 2
  // throws.
  size_t total = vault->entry_count() + adding;
  if (total > KESS_MAX_SAVED_ENTRIES) {
    throw Failure(kExitTooLong, "the vault would hold " +
                                    std::to_string(total) +
                                    " entries; a vault file holds at most " +
                                    std::to_string(KESS_MAX_SAVED_ENTRIES));
  }
  return vault;
}

size_t import_room(const std::string& path) {
  // A count that can't be had from the file size is taken as 0, which gives the full room;
  // open_for_import still checks the real count.
  size_t held = entries_by_file_size(path).value_or(0);
  // The comparison comes first because the subtraction is unsigned: a count above the limit would
  // wrap to a huge room instead of 0.
  return held < KESS_MAX_SAVED_ENTRIES ? KESS_MAX_SAVED_ENTRIES - held : 0;
}

void add_or_fail(Vault& vault, const kess_entry& entry) {
  kess_status status = vault.add_entry(entry);
  if (status == KESS_ERR_DUPLICATE) {
    throw Failure(kExitDuplicate,
                  "an entry with id " + for_terminal(text_of(entry.id)) +
                      " is already in the vault; nothing saved");
  }
  check_status(status, "adding an entry");
}

void check_room_for_one_more(const Vault& vault) {
  if (vault.entry_count() >= KESS_MAX_SAVED_ENTRIES) {
    throw Failure(kExitTooLong,
                  "the vault is full: a vault file holds at most " +
                      std::to_string(KESS_MAX_SAVED_ENTRIES) +
                      " entries; nothing saved");
  }
}

void refuse_taken_title(const Vault& vault, std::string_view title,
                        const std::string& path, std::string_view except) {
  std::vector<TitleHolder> holders = vault.title_holders(title, except);
  if (holders.empty()) {
    return;
  }
  std::string names;
  for (const TitleHolder& holder : holders) {
    names += (names.empty() ? "" : ", ") + holder.name;
  }
  throw Failure(kExitDuplicate,
                "the title " + for_terminal(title) + " is taken in " +
                    for_terminal(path) + " by entry " + names +
                    "; nothing saved (--allow-duplicate gives a second entry "
                    "that title)");
}

// Compares device and inode, not spelling, so a symbolic or hard link to a file counts as that
// file. If either path can't be examined, such as an output not yet created, the answer is false.
bool same_file(const std::string& a, const std::string& b) {
  struct stat first {};
  struct stat second {};
  return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

}  // namespace kess_cli
