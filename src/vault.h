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
//    bucket for each slot in use (id_index.h);
//  - entry_mapping is the address space that holds a mapped entry array,
//    its room to grow included, and 0 for an array on the heap
//    (entry_array.h).
// |unlocked| is part of the handle's documented layout; nothing reads it.
struct kess_vault {
  uint8_t salt[kess::kSaltSize];  // carried by every file saved from here
  uint8_t key[kess::kKeySize];    // AES-256 key derived from password + salt
  bool unlocked;                  // set by create and open; never read
  kess_entry* entries;            // entry_capacity slots
  size_t entry_count;
  size_t entry_capacity;
  kess::IdIndex index;   // id -> slot, for the entry_count slots in use
  size_t entry_mapping;  // bytes of address space held for entries
};

namespace kess {

// Wipes key, salt, the records in use and the id index, then frees them and
// the handle.
void destroy_vault(kess_vault* vault);

struct VaultDestroy {
  void operator()(kess_vault* vault) const { destroy_vault(vault); }
};
using VaultPtr = std::unique_ptr<kess_vault, VaultDestroy>;

// The one way a handle is made, in two steps that create and open both take:
// a zeroed handle, marked unlocked, with no entry array and no id index yet
// (null when out of memory); then a zeroed array of |capacity| slots, at
// least one (false when out of memory or when its size would overflow,
// leaving the handle without an array).
VaultPtr allocate_handle();
[[nodiscard]] bool allocate_entries(kess_vault& vault, size_t capacity);

// Both steps at once.
VaultPtr allocate_vault(size_t capacity);

// A new, empty vault keyed by |password| under a fresh random salt, with
// KESS_INITIAL_CAPACITY slots and its id index.
[[nodiscard]] kess_status create_vault(const char* password, VaultPtr* out);

// PBKDF2-HMAC-SHA256 of |password| (up to its NUL) and |salt| into |key|.
// KESS_ERR_CRYPTO when the derivation fails or the password is longer than
// the signed 32-bit length the derivation takes.
[[nodiscard]] kess_status derive_key(const char* password,
                                     const uint8_t (&salt)[kSaltSize],
                                     uint8_t (&key)[kKeySize]);

}  // namespace kess

#endif  // KESSARIN_SRC_VAULT_H_
