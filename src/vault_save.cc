// Saving a handle into a vault file.
//
// The new file is written beside the target and renamed over it
// (posix_file.h), so until the rename the previous file is untouched; where
// no new file can be made beside the target the save fails. The records are
// encrypted straight from the entry array through a few small buffers, and
// behind the writes where a second CPU is free (save_pipeline.h), so a save
// never holds a second copy of the vault.
#include <stdint.h>
#include <string.h>

#include <openssl/rand.h>

#include "file_format.h"
#include "posix_file.h"
#include "save_pipeline.h"
#include "vault_file.h"

namespace kess {

static_assert(kHeaderSize + kMaxCiphertextSize <= SIZE_MAX);

kess_status save_vault(const kess_vault& vault, const char* path) {
  // The payload must fit one signed 32-bit cipher length.
  uint64_t payload = payload_size(vault.entry_count);
  if (payload > kMaxCiphertextSize) {
    return KESS_ERR_CRYPTO;
  }
  if (path[0] == '\0') {
    return KESS_ERR_IO;
  }
  FileReplacement replacement;
  kess_status status = replacement.find_target(path);
  if (status != KESS_OK) {
    return status;
  }

  FileHeader header = {};
  header.version = KESS_FILE_VERSION;
  memcpy(header.salt, vault.salt, sizeof header.salt);
  header.ciphertext_size = static_cast<uint32_t>(payload);
  if (RAND_bytes(header.iv, static_cast<int>(kIvSize)) != 1) {
    return KESS_ERR_CRYPTO;
  }
  MessageEncrypter message(vault);
  if (!message.begin(vault.key, header.iv)) {
    return KESS_ERR_CRYPTO;
  }

  status = replacement.create();
  if (status != KESS_OK) {
    return status;
  }
  // The header's tag field is a placeholder until the tag is known.
  uint8_t encoded[kHeaderSize];
  encode_header(header, encoded);
  uint8_t tag[kTagSize];
  status = write_encrypted(replacement.fd(), encoded, message, tag);
  if (status != KESS_OK) {
    return status;
  }
  if (!pwrite_all(replacement.fd(), tag, sizeof tag, kTagOffset)) {
    return KESS_ERR_IO;
  }
  return replacement.commit();
}

}  // namespace kess
