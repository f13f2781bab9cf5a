// The vault handle, its invariants, and what the vault's translation units
// share: key derivation and the making and wiping of handles.
#ifndef KESSARIN_SRC_VAULT_H_
#define KESSARIN_SRC_VAULT_H_

#include "kessarin.h"

#include <stddef.h>
#include <stdint.h>

#include <memory>

#include "id_index.h"

namespace kess {

constexpr size_t kSaltSize = 32;
constexpr size_t kKeySize = 32;

}  // namespace kess

// Invariants:
//  - 0 <= entry_count <= entry_capacity, and entry_capacity >= 1;
//  - slots at entry_count and above are never read: a slot freed by delete
//    is wiped, the slots that growth adds are uninitialised;
//  - the master password is never stored, only the salt and derived key;
//  - every handle that create or open hands out has an id index with one
//    bucket for each slot in use (id_index.h).
struct kess_vault {
  uint8_t salt[kess::kSaltSize];  // carried by every file saved from here
  uint8_t key[kess::kKeySize];    // AES-256 key derived from password + salt
  bool unlocked;                  // set by create and open; never read
  kess_entry* entries;            // entry_capacity slots
  size_t entry_count;
  size_t entry_capacity;
  kess::IdIndex index;  // id -> slot, for the entry_count slots in use
};

namespace kess {

// Wipes key, salt, the records in use and the id index, then frees them and
// the handle.
void destroy_vault(kess_vault* vault);

struct VaultDestroy {
  void operator()(kess_vault* vault) const { destroy_vault(vault); }
};
using VaultPtr = std::unique_ptr<kess_vault, VaultDestroy>;

// Allocates a zeroed handle with a zeroed array of |capacity| slots (at least
// one), marked unlocked and holding no entries, and no id index yet. Null when
// out of memory or when the array's size would overflow.
VaultPtr allocate_vault(size_t capacity);

// PBKDF2-HMAC-SHA256 of |password| (up to its NUL) and |salt| into |key|.
// KESS_ERR_CRYPTO when the derivation fails or the password is longer than
// the signed 32-bit length the derivation takes.
[[nodiscard]] kess_status derive_key(const char* password,
                                     const uint8_t (&salt)[kSaltSize],
                                     uint8_t (&key)[kKeySize]);

}  // namespace kess

#endif  // KESSARIN_SRC_VAULT_H_
