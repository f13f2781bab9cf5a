// Crypto start-up and its empty counterpart, and the clock helper.
#include "kessarin.h"

#include <time.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

extern "C" {

KESS_API kess_status kess_crypto_init(void) {
  // Registration and error strings report nothing useful here: a missing
  // algorithm shows up as KESS_ERR_CRYPTO from the operation that needs it.
  (void)OPENSSL_init_crypto(
      OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
  (void)OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  return RAND_poll() == 1 ? KESS_OK : KESS_ERR_CRYPTO;
}

KESS_API void kess_crypto_cleanup(void) {}

KESS_API int64_t kess_current_timestamp(void) {
  return static_cast<int64_t>(time(nullptr));
}

}  // extern "C"
