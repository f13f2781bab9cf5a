// The vault file format, as pure functions on bytes: no I/O, no key
// derivation, so that it can be tested and fuzzed on its own.
//
//   offset  size  field
//        0     8  magic "KESSARIN", no terminator
//        8     4  version, the writer puts 1; the reader accepts any value
//       12    32  salt of the key derivation
//       44    16  AES-256-GCM IV, drawn afresh at every save
//       60    16  AES-256-GCM tag
//       76     4  ciphertext length N
//       80     N  ciphertext of the payload
//
// All integers are unsigned little-endian. The payload is a 32-bit entry
// count C followed by C raw 43,608-byte records in slot order, so
// N = 4 + 43,608 x C. There is no additional authenticated data: the header
// is not bound into the tag, but a change to salt, IV or tag changes the
// key, the nonce or the expected tag, and so fails authentication anyway.
#ifndef KESSARIN_SRC_FILE_FORMAT_H_
#define KESSARIN_SRC_FILE_FORMAT_H_

#include "kessarin.h"

#include <stddef.h>
#include <stdint.h>

#include "vault.h"

namespace kess {

constexpr size_t kHeaderSize = 80;
constexpr size_t kIvSize = 16;
constexpr size_t kTagSize = 16;
constexpr size_t kCountSize = 4;
constexpr size_t kRecordSize = sizeof(kess_entry);
constexpr char kMagic[8] = {'K', 'E', 'S', 'S', 'A', 'R', 'I', 'N'};

constexpr size_t kVersionOffset = 8;
constexpr size_t kSaltOffset = 12;
constexpr size_t kIvOffset = 44;
constexpr size_t kTagOffset = 60;
constexpr size_t kLengthOffset = 76;
static_assert(kLengthOffset + 4 == kHeaderSize);
static_assert(kRecordSize == 43608);

// One cipher update takes a signed 32-bit length.
constexpr uint64_t kMaxCiphertextSize = 2147483647;

struct FileHeader {
  uint32_t version;
  uint8_t salt[kSaltSize];
  uint8_t iv[kIvSize];
  uint8_t tag[kTagSize];
  uint32_t ciphertext_size;
};

// Writes |header| with the magic in front into |out|.
void encode_header(const FileHeader& header, uint8_t (&out)[kHeaderSize]);

// Reads the header from the first |size| bytes of |data|. KESS_ERR_IO when
// fewer than 80 bytes are given or the magic differs; |out| is then
// untouched.
[[nodiscard]] kess_status decode_header(const uint8_t* data, size_t size,
                                        FileHeader* out);

// The payload size for |count| records: 4 + 43,608 x count, in 64 bits.
// UINT64_MAX when that does not fit, which no 32-bit count reaches.
uint64_t payload_size(uint64_t count);

// The number of records a payload of |size| bytes holds when it has the
// record shape, that is when size = 4 + 43,608 x C; false otherwise. The
// count field itself is checked against this by check_payload_count.
[[nodiscard]] bool records_for_payload_size(uint64_t size, uint64_t* out_count);

// Checks an authenticated payload of |size| bytes that starts with |prefix|
// (its first 4 bytes, when size >= 4): KESS_ERR_IO when it is shorter than
// 4 bytes or its count C does not give size = 4 + 43,608 x C; otherwise
// KESS_OK and C in |*out_count|.
[[nodiscard]] kess_status check_payload_count(const uint8_t* prefix,
                                              uint64_t size,
                                              uint32_t* out_count);

uint32_t load_le32(const uint8_t* p);
void store_le32(uint8_t* p, uint32_t value);

}  // namespace kess

#endif  // KESSARIN_SRC_FILE_FORMAT_H_
