// The encryption of a saved vault file's message and the writes of the
// file, run side by side where the machine has a second CPU.
//
// Encrypting the records takes about as long as writing them to the page
// cache. So a second thread, made for the call and joined before it
// returns, encrypts the file's bytes into a small ring of buffers while the
// calling thread writes the full ones to the file in order. With one CPU,
// or when no thread can be made, the calling thread fills one buffer and
// writes it in turn. Either way the buffers hold the header and ciphertext
// only, and a save holds a few MiB beside the vault, never a copy of it.
//
// The statuses are those of the steps in file order, as though the file
// were written buffer by buffer in one thread: a write that fails is
// KESS_ERR_IO, a cipher step that fails KESS_ERR_CRYPTO, a buffer that
// cannot be allocated KESS_ERR_NOMEM. On failure the encrypting thread has
// stopped and been joined, and the file holds some prefix of its bytes.
#ifndef KESSARIN_SRC_SAVE_PIPELINE_H_
#define KESSARIN_SRC_SAVE_PIPELINE_H_

#include "kessarin.h"

#include <stddef.h>
#include <stdint.h>

#include "call_threads.h"
#include "file_format.h"
#include "gcm_stream.h"
#include "vault.h"

namespace kess {

// The message of a vault file, the count field and then the records,
// encrypted in order straight from the entry array. The one place that
// knows how the message is encrypted: a faster cipher goes in here.
class MessageEncrypter {
 public:
  // The message of |vault|, whose payload size the caller has checked.
  explicit MessageEncrypter(const kess_vault& vault);

  // Starts the message under |key| and |iv|. False when the crypto library
  // fails.
  [[nodiscard]] bool begin(const uint8_t (&key)[kKeySize],
                           const uint8_t (&iv)[kIvSize]);

  // Bytes in the message: the count field and the records.
  size_t size() const { return size_; }

  // Encrypts the next |size| bytes of the message into |out|. False when
  // the cipher fails or the message has fewer bytes left.
  [[nodiscard]] bool encrypt_next(uint8_t* out, size_t size);

  // Ends the message, once every byte is encrypted, and gives its tag.
  [[nodiscard]] bool finish(uint8_t (&tag)[kTagSize]);

 private:
  GcmStream gcm_;
  uint8_t count_[kCountSize];
  const uint8_t* records_;
  size_t size_;
  size_t done_ = 0;
};

// Writes |header| and then the whole encrypted |message| to |fd| from its
// current offset, and gives the message's tag in |tag|. |message| has
// begun and nothing of it is encrypted yet.
[[nodiscard]] kess_status write_encrypted(
    int fd, const uint8_t (&header)[kHeaderSize], MessageEncrypter& message,
    uint8_t (&tag)[kTagSize], Threads threads = Threads::kAsAvailable);

}  // namespace kess

#endif  // KESSARIN_SRC_SAVE_PIPELINE_H_
