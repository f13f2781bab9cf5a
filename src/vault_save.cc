// Saving a handle into a vault file.
//
// The new file is written beside the target and renamed over it
// (posix_file.h), so until the rename the previous file is untouched; where
// no new file can be made beside the target the save fails. The records are
// encrypted straight from the entry array through a small buffer, so a save
// never holds a second copy of the vault.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/rand.h>

#include "file_format.h"
#include "gcm_stream.h"
#include "posix_file.h"
#include "secure.h"
#include "vault_file.h"

namespace kess {
namespace {

// Ciphertext goes to the temporary file this many bytes at a time.
constexpr size_t kChunkSize = size_t{1} << 20;

static_assert(kHeaderSize + kMaxCiphertextSize <= SIZE_MAX);

// Gathers the file's bytes in |buffer| and writes a full buffer out to |fd|
// before more is added, so the buffer can be much smaller than the file.
class FileWriter {
 public:
  FileWriter(GcmStream& gcm, uint8_t* buffer, size_t capacity, int fd)
      : gcm_(gcm), buffer_(buffer), capacity_(capacity), fd_(fd) {}

  // Bytes stored as they are (the header) or encrypted.
  [[nodiscard]] kess_status put(const uint8_t* data, size_t size) {
    return add(data, size, false);
  }
  [[nodiscard]] kess_status encrypt(const uint8_t* data, size_t size) {
    return add(data, size, true);
  }

  [[nodiscard]] kess_status flush() {
    if (fill_ != 0 && !write_all(fd_, buffer_, fill_)) {
      return KESS_ERR_IO;
    }
    fill_ = 0;
    return KESS_OK;
  }

 private:
  kess_status add(const uint8_t* data, size_t size, bool encrypted) {
    while (size > 0) {
      if (fill_ == capacity_) {
        kess_status status = flush();
        if (status != KESS_OK) {
          return status;
        }
      }
      size_t take = size < capacity_ - fill_ ? size : capacity_ - fill_;
      if (!encrypted) {
        memcpy(buffer_ + fill_, data, take);
      } else if (!gcm_.update(data, buffer_ + fill_, take)) {
        return KESS_ERR_CRYPTO;
      }
      fill_ += take;
      data += take;
      size -= take;
    }
    return KESS_OK;
  }

  GcmStream& gcm_;
  uint8_t* buffer_;
  size_t capacity_;
  int fd_;
  size_t fill_ = 0;
};

// Streams header, count and records into |writer|, then finishes the cipher
// and gives the tag. The header's tag field is a placeholder that the caller
// fills in once the tag is known.
[[nodiscard]] kess_status write_file_bytes(FileWriter& writer, GcmStream& gcm,
                                           const FileHeader& header,
                                           const kess_vault& vault,
                                           uint8_t (&tag)[kTagSize]) {
  uint8_t encoded[kHeaderSize];
  encode_header(header, encoded);
  uint8_t count[kCountSize];
  store_le32(count, static_cast<uint32_t>(vault.entry_count));
  kess_status status = writer.put(encoded, sizeof encoded);
  if (status == KESS_OK) {
    status = writer.encrypt(count, sizeof count);
  }
  if (status == KESS_OK) {
    status = writer.encrypt(reinterpret_cast<const uint8_t*>(vault.entries),
                            vault.entry_count * kRecordSize);
  }
  if (status != KESS_OK) {
    return status;
  }
  return gcm.finish_encrypt(tag) ? KESS_OK : KESS_ERR_CRYPTO;
}

}  // namespace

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
  GcmStream gcm;
  if (!gcm.begin_encrypt(vault.key, header.iv)) {
    return KESS_ERR_CRYPTO;
  }
  size_t file_size = kHeaderSize + static_cast<size_t>(payload);

  status = replacement.create();
  if (status != KESS_OK) {
    return status;
  }
  size_t capacity = file_size < kChunkSize ? file_size : kChunkSize;
  MallocPtr<uint8_t> buffer(static_cast<uint8_t*>(malloc(capacity)));
  if (buffer == nullptr) {
    return KESS_ERR_NOMEM;
  }
  FileWriter writer(gcm, buffer.get(), capacity, replacement.fd());
  uint8_t tag[kTagSize];
  status = write_file_bytes(writer, gcm, header, vault, tag);
  if (status == KESS_OK) {
    status = writer.flush();
  }
  if (status != KESS_OK) {
    return status;
  }
  if (!pwrite_all(replacement.fd(), tag, sizeof tag, kTagOffset)) {
    return KESS_ERR_IO;
  }
  return replacement.commit();
}

}  // namespace kess
