// The two halves of the vault file: saving a handle into a file
// (vault_save.cc) and opening a file into a new handle (vault_open.cc), on
// top of the format (file_format.h), the cipher (gcm_stream.h) and the file
// system (posix_file.h).
#ifndef KESSARIN_SRC_VAULT_FILE_H_
#define KESSARIN_SRC_VAULT_FILE_H_

#include "kessarin.h"

#include "vault.h"

namespace kess {

// Writes |vault| to the file at |path|, replacing it whole.
[[nodiscard]] kess_status save_vault(const kess_vault& vault, const char* path);

// A new handle holding the entries of the file at |path|, keyed by
// |password|.
[[nodiscard]] kess_status open_vault(const char* password, const char* path,
                                     VaultPtr* out);

}  // namespace kess

#endif  // KESSARIN_SRC_VAULT_FILE_H_
