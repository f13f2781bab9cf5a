// Making and ending handles, and the key rule shared with the file reader.
#include "vault.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <utility>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "entry_array.h"
#include "secure.h"

namespace kess {

void destroy_vault(kess_vault* vault) {
  if (vault == nullptr) {
    return;
  }
  wipe(vault->key, sizeof vault->key);
  wipe(vault->salt, sizeof vault->salt);
  free_entry_array(vault->entries, vault->entry_mapping, vault->entry_count);
  free_index(&vault->index);
  wipe(vault, sizeof *vault);
  free(vault);
}

VaultPtr allocate_handle() {
  VaultPtr vault(static_cast<kess_vault*>(calloc(1, sizeof(kess_vault))));
  if (vault != nullptr) {
    vault->unlocked = true;
  }
  return vault;
}

bool allocate_entries(kess_vault& vault, size_t capacity) {
  vault.entries = allocate_entry_array(capacity, &vault.entry_mapping);
  if (vault.entries == nullptr) {
    return false;
  }
  vault.entry_capacity = capacity;
  return true;
}

VaultPtr allocate_vault(size_t capacity) {
  VaultPtr vault = allocate_handle();
  if (vault == nullptr || !allocate_entries(*vault, capacity)) {
    return nullptr;
  }
  return vault;
}

kess_status derive_key(const char* password, const uint8_t (&salt)[kSaltSize],
                       uint8_t (&key)[kKeySize]) {
  size_t length = strlen(password);
  if (length > static_cast<size_t>(INT_MAX)) {
    return KESS_ERR_CRYPTO;
  }
  int ok = PKCS5_PBKDF2_HMAC(password, static_cast<int>(length), salt,
                             static_cast<int>(kSaltSize), KESS_KDF_ITERATIONS,
                             EVP_sha256(), static_cast<int>(kKeySize), key);
  return ok == 1 ? KESS_OK : KESS_ERR_CRYPTO;
}

kess_status create_vault(const char* password, VaultPtr* out) {
  // Salt and key live only inside the handle, so every failure below wipes
  // them on the way out through VaultPtr.
  VaultPtr vault = allocate_handle();
  if (vault == nullptr) {
    return KESS_ERR_NOMEM;
  }
  if (RAND_bytes(vault->salt, sizeof vault->salt) != 1) {
    return KESS_ERR_CRYPTO;
  }
  kess_status status = derive_key(password, vault->salt, vault->key);
  if (status != KESS_OK) {
    return status;
  }
  // The array comes after the key derivation, so that a failed derivation
  // never costs its 1.4 MB.
  if (!allocate_entries(*vault, KESS_INITIAL_CAPACITY)) {
    return KESS_ERR_NOMEM;
  }
  // Room for as many ids as the array has slots, so that, like the array,
  // the index does not grow before the first growing add.
  if (!allocate_index(KESS_INITIAL_CAPACITY, &vault->index)) {
    return KESS_ERR_NOMEM;
  }
  *out = std::move(vault);
  return KESS_OK;
}

}  // namespace kess
