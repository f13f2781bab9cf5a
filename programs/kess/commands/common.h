// What several commands do alike: read a vault's master password, open the
// vault, add an entry, and refuse what a vault file cannot hold.
#ifndef KESS_PROGRAMS_KESS_COMMANDS_COMMON_H_
#define KESS_PROGRAMS_KESS_COMMANDS_COMMON_H_

#include "kessarin.h"

#include <stddef.h>

#include <optional>
#include <string>
#include <string_view>

#include "cli/options.h"
#include "secrets/secret.h"
#include "vault/vault_access.h"

namespace kess_cli {

// Longest master password read; the library takes any length, but an
// endless input must not fill the memory.
constexpr size_t kMaxMasterPassword = 65535;

// The master password of |options|' vault, asked on the terminal as
// "Master password for VAULT: " when no file or descriptor gives it.
Secret read_master(const VaultOptions& options);
// A master password for a new vault: typed twice on a terminal, not empty.
Secret read_new_master(const SecretSource& source, const std::string& vault);

// Whether a command on |options|' vault asks the agent first: unless
// --no-agent or KESS_NO_AGENT=1 says not to.
bool agent_wanted(const VaultOptions& options);
// What opens an existing vault: the agent, when it holds the vault, or the
// master password, read after the vault is found readable and before any
// lock is taken.
VaultKey master_for(const VaultOptions& options);
// master_for for a caller that no one may be there to answer (a helper
// that git runs): nothing when no agent holds the vault and neither a file,
// a descriptor nor a terminal gives the master password, so that the
// caller can step aside at once rather than fail at a prompt.
std::optional<VaultKey> master_without_blocking(const VaultOptions& options);
// The vault of |options|, for reading: the agent's, when it holds it, or
// opened here with its master password.
VaultHandle open_for(const VaultOptions& options);
// The vault an import adds |adding| entries to, refused when the file could
// not hold them all: read without a lock when |dry_run|, else through
// |writer|, which the caller commits.
VaultHandle open_for_import(const VaultOptions& options, bool dry_run,
                            size_t adding, std::optional<VaultWriter>& writer);

// The most entries an import may add to the vault at |path|, as far as its
// size tells before it is opened (see entries_by_file_size): enough to
// refuse a file with more rows before they are all read. open_for_import
// checks the opened vault again.
size_t import_room(const std::string& path);

// Adds |entry|, refusing an id the vault holds already (kExitDuplicate).
void add_or_fail(Vault& vault, const kess_entry& entry);
// A vault file holds at most KESS_MAX_SAVED_ENTRIES entries; the library's
// save refuses more only as a failure of its cipher.
void check_room_for_one_more(const Vault& vault);

// Refuses (kExitDuplicate) a title that a live entry of |vault| other than
// |except| has already, naming that entry and |path|: every later lookup by
// the title would be ambiguous. --allow-duplicate skips the check.
void refuse_taken_title(const Vault& vault, std::string_view title,
                        const std::string& path, std::string_view except = {});

// Whether the two paths name one file.
bool same_file(const std::string& a, const std::string& b);

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_COMMANDS_COMMON_H_
