// Property: the payload shape checks never crash, on any bytes and any
// size, and accept exactly the payloads of 4 + 43,608 x C bytes:
//  - check_payload_count accepts a size with a count prefix C if and only if
//    size = 4 + 43,608 x C, and then gives C; it reads the prefix only when
//    size >= 4;
//  - records_for_payload_size accepts a size if and only if it is
//    4 + 43,608 x C for some C, gives that C, and payload_size(C) gives the
//    size back; it agrees with check_payload_count.
//
// Every input is first taken as a payload of its own length. An input of 13
// bytes or more also describes a claimed size: byte 0 picks the form, bytes
// 1..8 give it, bytes 9..12 are the count prefix.
//   byte 0 even: the size is bytes 1..8, little-endian, as they stand;
//   byte 0 odd:  the size is 4 + 43,608 x prefix, moved by the signed byte 1,
//                so that sizes at and around every valid one are reached.
#include "kessarin.h"

#include <stddef.h>
#include <stdint.h>

#include "file_format.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

constexpr uint64_t kRecord = KESS_ENTRY_SIZE;

uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint64_t le64(const uint8_t* p) {
  return static_cast<uint64_t>(le32(p)) | static_cast<uint64_t>(le32(p + 4))
                                              << 32;
}

// Checks both functions on |size| with the 4-byte |prefix| (read only when
// size >= 4, so |prefix| may be shorter than that when size is).
void check_size(const uint8_t* prefix, uint64_t size) {
  uint64_t records = 0;
  bool shaped = kess::records_for_payload_size(size, &records);
  bool expect_shaped = size >= 4 && (size - 4) % kRecord == 0;
  FUZZ_CHECK(shaped == expect_shaped);
  if (shaped) {
    FUZZ_CHECK(records == (size - 4) / kRecord);
    FUZZ_CHECK(kess::payload_size(records) == size);
  }

  uint32_t count = 0;
  kess_status status = kess::check_payload_count(prefix, size, &count);
  if (size < 4) {
    FUZZ_CHECK(status == KESS_ERR_IO);
    return;
  }
  // A 32-bit count times 43,608 stays far below 2^64.
  uint32_t claimed = le32(prefix);
  bool expect_ok = size - 4 == kRecord * claimed;
  FUZZ_CHECK(status == (expect_ok ? KESS_OK : KESS_ERR_IO));
  if (status == KESS_OK) {
    FUZZ_CHECK(count == claimed);
    FUZZ_CHECK(size == 4 + kRecord * count);
    FUZZ_CHECK(shaped && records == count);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  check_size(data, size);
  if (size < 13) {
    return 0;
  }
  const uint8_t* prefix = data + 9;
  uint64_t claimed_size = le64(data + 1);
  if ((data[0] & 1) != 0) {
    claimed_size = 4 + kRecord * le32(prefix) +
                   static_cast<uint64_t>(static_cast<int8_t>(data[1]));
  }
  check_size(prefix, claimed_size);
  return 0;
}
