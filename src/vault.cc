// Creating and closing handles, and the key rule shared with the file reader.
#include "vault.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "secure.h"

namespace kess {

void destroy_vault(kess_vault* vault) {
  if (vault == nullptr) {
    return;
  }
  wipe(vault->key, sizeof vault->key);
  wipe(vault->salt, sizeof vault->salt);
  if (vault->entries != nullptr) {
    // entry_count <= entry_capacity, and the array was sized by a checked
    // product, so this cannot overflow.
    wipe(vault->entries, vault->entry_count * sizeof(kess_entry));
    free(vault->entries);
  }
  free_index(&vault->index);
  wipe(vault, sizeof *vault);
  free(vault);
}

VaultPtr allocate_vault(size_t capacity) {
  if (capacity == 0 || capacity > SIZE_MAX / sizeof(kess_entry)) {
    return nullptr;
  }
  VaultPtr vault(static_cast<kess_vault*>(calloc(1, sizeof(kess_vault))));
  if (vault == nullptr) {
    return nullptr;
  }
  vault->entries =
      static_cast<kess_entry*>(calloc(capacity, sizeof(kess_entry)));
  if (vault->entries == nullptr) {
    return nullptr;
  }
  vault->entry_capacity = capacity;
  vault->unlocked = true;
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

}  // namespace kess

extern "C" {

KESS_API kess_status kess_vault_create(const char* master_password,
                                       kess_vault** out_vault) {
  if (master_password == nullptr || out_vault == nullptr) {
    return KESS_ERR_INVALID_ARG;
  }
  // Salt and key live only inside the handle, so every failure below wipes
  // them on the way out through VaultPtr.
  kess::VaultPtr vault(static_cast<kess_vault*>(calloc(1, sizeof(kess_vault))));
  if (vault == nullptr) {
    return KESS_ERR_NOMEM;
  }
  if (RAND_bytes(vault->salt, sizeof vault->salt) != 1) {
    return KESS_ERR_CRYPTO;
  }
  kess_status status =
      kess::derive_key(master_password, vault->salt, vault->key);
  if (status != KESS_OK) {
    return status;
  }
  vault->unlocked = true;
  vault->entries = static_cast<kess_entry*>(
      calloc(KESS_INITIAL_CAPACITY, sizeof(kess_entry)));
  if (vault->entries == nullptr) {
    return KESS_ERR_NOMEM;
  }
  vault->entry_capacity = KESS_INITIAL_CAPACITY;
  // Room for as many ids as the array has slots, so that, like the array,
  // the index does not grow before the first growing add.
  if (!kess::allocate_index(KESS_INITIAL_CAPACITY, &vault->index)) {
    return KESS_ERR_NOMEM;
  }
  *out_vault = vault.release();
  return KESS_OK;
}

KESS_API void kess_vault_close(kess_vault* vault) {
  kess::destroy_vault(vault);
}

}  // extern "C"
