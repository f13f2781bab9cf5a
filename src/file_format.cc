// The vault file's header and payload framing, as bytes in and values out.
// Nothing here reads a file or touches a key.
#include "file_format.h"

#include <string.h>

namespace kess {

// Builds the value from single bytes, so neither the host's byte order nor the alignment of |p|
// matters. Each byte is widened to unsigned before its shift: as a promoted int, a top byte of
// 0x80 or more would be shifted into the sign bit. The bytes 04 01 00 00 give 4 + 256 = 260.
uint32_t load_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void store_le32(uint8_t* p, uint32_t value) {
  p[0] = static_cast<uint8_t>(value);
  p[1] = static_cast<uint8_t>(value >> 8);
  p[2] = static_cast<uint8_t>(value >> 16);
  p[3] = static_cast<uint8_t>(value >> 24);
}

void encode_header(const FileHeader& header, uint8_t (&out)[kHeaderSize]) {
  memcpy(out, kMagic, sizeof kMagic);
  store_le32(out + kVersionOffset, header.version);
  memcpy(out + kSaltOffset, header.salt, kSaltSize);
  memcpy(out + kIvOffset, header.iv, kIvSize);
  memcpy(out + kTagOffset, header.tag, kTagSize);
  store_le32(out + kLengthOffset, header.ciphertext_size);
}

kess_status decode_header(const uint8_t* data, size_t size, FileHeader* out) {
  // The size test stands before memcmp, so a short buffer is refused before its bytes are read.
  if (data == nullptr || out == nullptr || size < kHeaderSize ||
      memcmp(data, kMagic, sizeof kMagic) != 0) {
    return KESS_ERR_IO;
  }
  out->version = load_le32(data + kVersionOffset);
  memcpy(out->salt, data + kSaltOffset, kSaltSize);
  memcpy(out->iv, data + kIvOffset, kIvSize);
  memcpy(out->tag, data + kTagOffset, kTagSize);
  out->ciphertext_size = load_le32(data + kLengthOffset);
  return KESS_OK;
}

uint64_t payload_size(uint64_t count) {
  uint64_t records = 0;
  uint64_t size = 0;
  // The product is checked first, and the sum is formed only if it fitted; a wrapped size could
  // otherwise pass for a small valid one.
  if (__builtin_mul_overflow(count, uint64_t{kRecordSize}, &records) ||
      __builtin_add_overflow(records, uint64_t{kCountSize}, &size)) {
    return UINT64_MAX;
  }
  return size;
}

bool records_for_payload_size(uint64_t size, uint64_t* out_count) {
  // The first test guards the unsigned subtraction, which would wrap below 4. A size of 87,220
  // leaves 87,216 = 2 x 43,608, so two records; a size of 4 is a valid empty payload.
  if (size < kCountSize || (size - kCountSize) % kRecordSize != 0) {
    return false;
  }
  *out_count = (size - kCountSize) / kRecordSize;
  return true;
}

kess_status check_payload_count(const uint8_t* prefix, uint64_t size,
                                uint32_t* out_count) {
  if (size < kCountSize || prefix == nullptr) {
    return KESS_ERR_IO;
  }
  // Read only now that four bytes are known to be there. A count of 1 then demands exactly 43,612
  // bytes.
  uint32_t count = load_le32(prefix);
  // A 32-bit count never saturates payload_size, so equality is exact.
  if (payload_size(count) != size) {
    return KESS_ERR_IO;
  }
  *out_count = count;
  return KESS_OK;
}

}  // namespace kess
