// AES-256-GCM as the vault file uses it: a 16-byte IV, a 16-byte tag, no
// additional authenticated data, and a message given in any number of
// slices of any size.
//
// The IV length is set before key and IV are given: a 16-byte GCM IV is
// hashed into the counter block, so GCM's 12-byte default would not read
// these files. GCM is a stream mode: each slice gives exactly as many bytes
// as it takes.
#ifndef KESSARIN_SRC_GCM_STREAM_H_
#define KESSARIN_SRC_GCM_STREAM_H_

#include <stddef.h>
#include <stdint.h>

#include "file_format.h"
#include "secure.h"
#include "vault.h"

namespace kess {

class GcmStream {
 public:
  // Starts a message under |key| and |iv|. False when the crypto library
  // fails; the stream is then unusable.
  [[nodiscard]] bool begin_encrypt(const uint8_t (&key)[kKeySize],
                                   const uint8_t (&iv)[kIvSize]);
  [[nodiscard]] bool begin_decrypt(const uint8_t (&key)[kKeySize],
                                   const uint8_t (&iv)[kIvSize]);

  // Encrypts or decrypts the next |size| bytes of the message from |in| into
  // |out|, which may be |in|.
  [[nodiscard]] bool update(const uint8_t* in, uint8_t* out, size_t size);

  // Ends an encrypted message and gives its tag.
  [[nodiscard]] bool finish_encrypt(uint8_t (&tag)[kTagSize]);
  // Ends a decrypted message: true only when |tag| verifies. Plaintext that
  // update() gave is in its output either way.
  [[nodiscard]] bool finish_decrypt(const uint8_t (&tag)[kTagSize]);

 private:
  CipherCtx ctx_;
  bool encrypt_ = false;
};

}  // namespace kess

#endif  // KESSARIN_SRC_GCM_STREAM_H_
