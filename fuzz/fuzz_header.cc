// Property: decode_header never crashes on any bytes, and it accepts exactly
// the inputs of at least 80 bytes that start with the magic. What it
// accepts, it reads field by field from the fixed offsets, and encoding the
// result again gives back the first 80 bytes unchanged. What it refuses
// leaves its output untouched.
#include "kessarin.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "file_format.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// Read here independently of the codec, which is what is under test.
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kess::FileHeader header;
  memset(&header, 0xA5, sizeof header);
  kess::FileHeader untouched;
  memcpy(&untouched, &header, sizeof header);

  kess_status status = kess::decode_header(data, size, &header);

  bool expected = size >= kess::kHeaderSize &&
                  memcmp(data, kess::kMagic, sizeof kess::kMagic) == 0;
  if (!expected) {
    FUZZ_CHECK(status == KESS_ERR_IO);
    FUZZ_CHECK(memcmp(&header, &untouched, sizeof header) == 0);
    return 0;
  }
  FUZZ_CHECK(status == KESS_OK);

  // Little-endian fields at their offsets: 8 version, 12 salt, 44 iv,
  // 60 tag, 76 ciphertext length.
  FUZZ_CHECK(header.version == le32(data + 8));
  FUZZ_CHECK(memcmp(header.salt, data + 12, sizeof header.salt) == 0);
  FUZZ_CHECK(memcmp(header.iv, data + 44, sizeof header.iv) == 0);
  FUZZ_CHECK(memcmp(header.tag, data + 60, sizeof header.tag) == 0);
  FUZZ_CHECK(header.ciphertext_size == le32(data + 76));

  uint8_t encoded[kess::kHeaderSize];
  kess::encode_header(header, encoded);
  FUZZ_CHECK(memcmp(encoded, data, kess::kHeaderSize) == 0);
  return 0;
}
