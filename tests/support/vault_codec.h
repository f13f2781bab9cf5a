// An independent reading of the vault file for the tests: an encoder and a
// decoder written from bare OpenSSL calls, with the layout spelled out byte
// by byte, so that a change to the library's own codec cannot make both
// ends agree on a wrong format.
//
//   "KESSARIN" | u32 version | salt 32 | IV 16 | tag 16 | u32 N | N bytes
//   payload = u32 count C + C raw records, N = 4 + 43,608 x C
//
// Key: PBKDF2-HMAC-SHA256, 100,000 iterations, 32 bytes. Cipher: AES-256-GCM
// with a 16-byte IV and a 16-byte tag, no additional authenticated data.
#ifndef KESSARIN_TESTS_SUPPORT_VAULT_CODEC_H_
#define KESSARIN_TESTS_SUPPORT_VAULT_CODEC_H_

#include "kessarin.h"

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <optional>
#include <vector>

namespace kess_test::codec {

constexpr size_t kHeaderBytes = 80;

using Salt = std::array<uint8_t, 32>;
using Iv = std::array<uint8_t, 16>;
using Tag = std::array<uint8_t, 16>;
using Key = std::array<uint8_t, 32>;
using Bytes = std::vector<uint8_t>;

uint32_t get_le32(const uint8_t* p);
void put_le32(Bytes& out, uint32_t value);

// The key of |password| under |salt|; fails the calling test when the
// derivation fails.
Key derive_key(const char* password, const Salt& salt);

// Count, then the records as raw bytes, in order.
Bytes make_payload(const std::vector<kess_entry>& records);

// A vault file of |payload|, which need not have a payload's shape,
// encrypted under |key| and |iv|, behind a header that carries |salt| and
// |version|.
Bytes encode_file(const Key& key, const Salt& salt, const Iv& iv,
                  uint32_t version, const Bytes& payload);

// The same with a fresh random IV and version 1.
Bytes encode_file(const Key& key, const Salt& salt, const Bytes& payload);

struct ParsedFile {
  uint32_t version = 0;
  Salt salt{};
  Iv iv{};
  Tag tag{};
  uint32_t ciphertext_size = 0;
};

// Reads the header; fails the calling test when the file is not shaped as
// a vault.
ParsedFile parse_header(const Bytes& file);

// The payload of |file| under |key|, or nothing when the tag does not
// verify.
std::optional<Bytes> decode_payload(const Bytes& file, const Key& key);

}  // namespace kess_test::codec

#endif  // KESSARIN_TESTS_SUPPORT_VAULT_CODEC_H_
