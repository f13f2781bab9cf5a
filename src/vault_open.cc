// Opening a vault file into a new handle.
//
// Open checks the header and the file's size before it allocates anything
// of the size the file claims, then reads the ciphertext straight into the
// new handle's entry array while the key is derived and the slices already
// read are decrypted in place (open_pipeline.h). GCM releases plaintext before
// it has checked the tag, so whatever was decrypted is wiped on every failure.
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>

#include <utility>

#include "file_format.h"
#include "id_index.h"
#include "open_pipeline.h"
#include "posix_file.h"
#include "secure.h"
#include "vault_file.h"

namespace kess {
namespace {

// A ciphertext of N = 4 + 43,608 x C bytes: the records are read straight
// into the new handle's entry array and decrypted there.
[[nodiscard]] kess_status open_records(const char* password,
                                       const FileHeader& header, Fd& file,
                                       uint64_t count, VaultPtr* out) {
  VaultPtr vault = allocate_vault(count == 0 ? size_t{KESS_INITIAL_CAPACITY}
                                             : static_cast<size_t>(count));
  if (vault == nullptr) {
    return KESS_ERR_NOMEM;
  }
  // entry_count stays 0 until the payload is accepted, so destroy_vault
  // would not wipe these records: this guard does.
  auto* records = reinterpret_cast<uint8_t*>(vault->entries);
  size_t record_bytes = static_cast<size_t>(count) * kRecordSize;
  WipeOnExit wipe_records(records, record_bytes);
  uint8_t count_field[kCountSize];
  WipeOnExit wipe_count(count_field);

  memcpy(vault->salt, header.salt, sizeof vault->salt);
  const Span spans[] = {{count_field, sizeof count_field},
                        {records, record_bytes}};
  kess_status status =
      read_and_decrypt(file, password, header, spans, 2, vault->key);
  if (status != KESS_OK) {
    return status;
  }
  uint32_t stored = 0;
  if (check_payload_count(count_field, header.ciphertext_size, &stored) !=
      KESS_OK) {
    return KESS_ERR_IO;
  }
  // The records are taken as stored, an id held twice included.
  if (!build_index(vault->entries, stored, &vault->index)) {
    return KESS_ERR_NOMEM;
  }
  vault->entry_count = stored;
  wipe_records.dismiss();
  *out = std::move(vault);
  return KESS_OK;
}

// A ciphertext of any other length cannot hold whole records, so it is
// never a vault's payload. It is still authenticated first: an altered file
// or a wrong password is reported as such, and only a payload that
// authenticates is reported as being of the wrong shape.
[[nodiscard]] kess_status open_other(const char* password,
                                     const FileHeader& header, Fd& file) {
  SecretBuffer payload;
  if (!payload.allocate(header.ciphertext_size, false)) {
    return KESS_ERR_NOMEM;
  }
  uint8_t key[kKeySize];
  WipeOnExit wipe_key(key);
  const Span spans[] = {{payload.data(), payload.size()}};
  kess_status status = read_and_decrypt(file, password, header, spans, 1, key);
  if (status != KESS_OK) {
    return status;
  }
  return KESS_ERR_IO;
}

}  // namespace

kess_status open_vault(const char* password, const char* path, VaultPtr* out) {
  Fd file;
  struct stat st;
  if (open_regular_file(path, &file, &st) != KESS_OK) {
    return KESS_ERR_IO;
  }
  uint8_t raw[kHeaderSize];
  FileHeader header;
  if (!read_exact(file.get(), raw, sizeof raw) ||
      decode_header(raw, sizeof raw, &header) != KESS_OK) {
    return KESS_ERR_IO;
  }
  if (header.ciphertext_size > kMaxCiphertextSize) {
    return KESS_ERR_IO;
  }
  // The file must hold the ciphertext it claims before a buffer of that
  // size is allocated.
  if (st.st_size < static_cast<off_t>(kHeaderSize) ||
      static_cast<uint64_t>(st.st_size) - kHeaderSize <
          header.ciphertext_size) {
    return KESS_ERR_IO;
  }
  uint64_t count = 0;
  if (records_for_payload_size(header.ciphertext_size, &count)) {
    return open_records(password, header, file, count, out);
  }
  return open_other(password, header, file);
}

}  // namespace kess
