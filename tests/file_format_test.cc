// The vault file's header codec and payload framing, on bytes alone.
#include "file_format.h"

#include <stdint.h>
#include <string.h>

#include <vector>

#include <gtest/gtest.h>

namespace {

// These tests pin the on-disk byte layout of the header and the rules that tie a payload's size to
// its record count. sample_header() and encoded() build a known 80-byte header, which the header
// tests inspect directly, decode again or damage. The payload tests go from count to size, from
// size back to count, and then compare a stored count with a size. Failure cases prefill the
// output with a marker and expect it back unchanged. The constant is 64 bits wide so that products
// such as kRecord * 0xffffffffu are not cut to 32 bits.
constexpr uint64_t kRecord = KESS_ENTRY_SIZE;

// Each field gets its own range of byte values: salt 0x10 to 0x2f, iv 0x40 to 0x4f, tag 0x80 to
// 0x8f. Swapped, shifted or truncated fields therefore show up in the encoded bytes. The two
// integers have four different bytes each, so a wrong byte order shows too.
kess::FileHeader sample_header() {
  kess::FileHeader header;
  header.version = 0x04030201;
  for (size_t i = 0; i < sizeof header.salt; ++i) {
    header.salt[i] = static_cast<uint8_t>(0x10 + i);
  }
  for (size_t i = 0; i < sizeof header.iv; ++i) {
    header.iv[i] = static_cast<uint8_t>(0x40 + i);
  }
  for (size_t i = 0; i < sizeof header.tag; ++i) {
    header.tag[i] = static_cast<uint8_t>(0x80 + i);
  }
  header.ciphertext_size = 0x0d0c0b0a;
  return header;
}

std::vector<uint8_t> encoded(const kess::FileHeader& header) {
  uint8_t out[kess::kHeaderSize];
  // No byte of the sample header is 0xee, so a position that encode_header leaves unwritten stands
  // out instead of holding a plausible stack value.
  memset(out, 0xee, sizeof out);
  kess::encode_header(header, out);
  return std::vector<uint8_t>(out, out + sizeof out);
}

// Comparing field by field keeps any padding in the struct out of the result.
bool same_header(const kess::FileHeader& a, const kess::FileHeader& b) {
  return a.version == b.version && a.ciphertext_size == b.ciphertext_size &&
         memcmp(a.salt, b.salt, sizeof a.salt) == 0 &&
         memcmp(a.iv, b.iv, sizeof a.iv) == 0 &&
         memcmp(a.tag, b.tag, sizeof a.tag) == 0;
}

// The offsets are written as plain numbers because files already saved depend on them: magic at 0,
// version at 8, salt at 12, iv at 44, tag at 60, ciphertext size at 76, end at 80. Moving a field
// must fail here even if encoder and decoder still agree with each other.
TEST(FileFormatTest, HeaderFieldsLieAtTheirOffsetsLittleEndian) {
  std::vector<uint8_t> bytes = encoded(sample_header());
  ASSERT_EQ(bytes.size(), 80u);
  EXPECT_EQ(memcmp(bytes.data(), "KESSARIN", 8), 0);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 8, bytes.begin() + 12),
            (std::vector<uint8_t>{0x01, 0x02, 0x03, 0x04}));
  for (size_t i = 0; i < 32; ++i) {
    EXPECT_EQ(bytes[12 + i], 0x10 + i) << "salt byte " << i;
  }
  for (size_t i = 0; i < 16; ++i) {
    EXPECT_EQ(bytes[44 + i], 0x40 + i) << "iv byte " << i;
    EXPECT_EQ(bytes[60 + i], 0x80 + i) << "tag byte " << i;
  }
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 76, bytes.end()),
            (std::vector<uint8_t>{0x0a, 0x0b, 0x0c, 0x0d}));
}

TEST(FileFormatTest, DecodeReadsBackWhatEncodeWrote) {
  const kess::FileHeader want = sample_header();
  std::vector<uint8_t> bytes = encoded(want);
  // Bytes after the header belong to the ciphertext and change nothing.
  bytes.resize(100, 0x55);
  for (size_t size : {size_t{80}, size_t{100}}) {
    SCOPED_TRACE(size);
    // Starting from zeros means that the sample's non-zero fields can only match if the decoder
    // filled them in.
    kess::FileHeader got = {};
    ASSERT_EQ(kess::decode_header(bytes.data(), size, &got), KESS_OK);
    EXPECT_TRUE(same_header(got, want));
  }
}

// Decoding reports the version number without judging it, so KESS_OK from decode_header does not
// mean that the version is a supported one.
TEST(FileFormatTest, AnyVersionDecodes) {
  for (uint32_t version : {0u, 1u, 2u, 0xffffffffu}) {
    SCOPED_TRACE(version);
    kess::FileHeader header = sample_header();
    header.version = version;
    std::vector<uint8_t> bytes = encoded(header);
    kess::FileHeader got = {};
    ASSERT_EQ(kess::decode_header(bytes.data(), bytes.size(), &got), KESS_OK);
    EXPECT_EQ(got.version, version);
  }
}

TEST(FileFormatTest, ShortHeaderOrWrongMagicIsRejectedUntouched) {
  const std::vector<uint8_t> good = encoded(sample_header());
  struct Row {
    const char* name;
    size_t size;
    // Position in the magic whose byte is altered; the size stays at 80 in those rows, so only the
    // magic can cause the rejection.
    int flip_offset;  // -1: none
  };
  const Row rows[] = {
      {"empty", 0, -1},           {"magic only", 8, -1},
      {"one byte short", 79, -1}, {"first magic byte", 80, 0},
      {"last magic byte", 80, 7},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<uint8_t> bytes = good;
    if (row.flip_offset >= 0) {
      // Flipping 0x20 changes only the letter's case, 'K' to 'k' or 'N' to 'n', so a comparison
      // that ignores case would fail this test.
      bytes[static_cast<size_t>(row.flip_offset)] ^= 0x20;
    }
    kess::FileHeader got;
    memset(&got, 0x5a, sizeof got);
    kess::FileHeader before = got;
    // The buffer holds all 80 bytes even when row.size is 0, 8 or 79, so the short rows are
    // refused on the size argument alone.
    EXPECT_EQ(kess::decode_header(bytes.data(), row.size, &got), KESS_ERR_IO);
    EXPECT_EQ(memcmp(&got, &before, sizeof got), 0);
  }
  kess::FileHeader got;
  // With size 0 the size has to be checked before the pointer is read.
  EXPECT_EQ(kess::decode_header(nullptr, 0, &got), KESS_ERR_IO);
}

// A payload is a 4-byte count followed by records of 43,608 bytes, so one record gives 43,612. The
// counts 49,245 and 49,246 lie on either side of the signed 32-bit limit of 2,147,483,647.
TEST(FileFormatTest, PayloadSizeCountsRecordsWithoutOverflow) {
  EXPECT_EQ(kess::payload_size(0), 4u);
  EXPECT_EQ(kess::payload_size(1), 43612u);
  EXPECT_EQ(kess::payload_size(49245), 2147475964u);
  EXPECT_EQ(kess::payload_size(49246), 2147519572u);
  EXPECT_EQ(kess::payload_size(0xffffffffu), 4 + kRecord * 0xffffffffu);
  // Counts whose product leaves 64 bits saturate rather than wrap.
  EXPECT_EQ(kess::payload_size(UINT64_MAX / kRecord + 1), UINT64_MAX);
  EXPECT_EQ(kess::payload_size(UINT64_MAX), UINT64_MAX);
}

TEST(FileFormatTest, RecordsForPayloadSize) {
  struct Row {
    const char* name;
    uint64_t size;
    bool shaped;
    uint64_t count;
  };
  // The largest count whose payload size still fits in 64 bits; taking off the 4 count bytes
  // before dividing leaves room to add them back.
  const uint64_t top = (UINT64_MAX - 4) / kRecord;
  const Row rows[] = {
      {"zero", 0, false, 0},
      {"three", 3, false, 0},
      {"count only", 4, true, 0},
      {"count and a byte", 5, false, 0},
      {"one record", 4 + kRecord, true, 1},
      {"one record less a byte", 3 + kRecord, false, 0},
      {"one record and a byte", 5 + kRecord, false, 0},
      {"most a file may hold", 2147475964, true, 49245},
      {"signed 32-bit limit", 2147483647, false, 0},
      {"unsigned 32-bit limit", 0xffffffff, false, 0},
      {"largest 32-bit count", 4 + kRecord * 0xffffffffu, true, 0xffffffff},
      {"largest 64-bit shape", 4 + kRecord * top, true, top},
      {"64-bit limit", UINT64_MAX, false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The marker shows that a size of the wrong shape leaves the caller's count alone.
    uint64_t count = 12345;
    ASSERT_EQ(kess::records_for_payload_size(row.size, &count), row.shaped);
    EXPECT_EQ(count, row.shaped ? row.count : 12345u);
  }
}

TEST(FileFormatTest, CheckPayloadCount) {
  struct Row {
    const char* name;
    uint32_t count_field;
    uint64_t size;
    kess_status want;
  };
  // The wrapping row's size works out at 289,884, which is 4,295,257,180 less 2^32. A check that
  // multiplied in 32 bits would accept it for 98,497 records.
  const Row rows[] = {
      {"empty vault", 0, 4, KESS_OK},
      {"one record", 1, 4 + kRecord, KESS_OK},
      {"two records", 2, 4 + 2 * kRecord, KESS_OK},
      {"largest 32-bit count", 0xffffffff, 4 + kRecord * 0xffffffffu, KESS_OK},
      {"no room for the count", 0, 3, KESS_ERR_IO},
      {"nothing at all", 0, 0, KESS_ERR_IO},
      {"count one, no record", 1, 4, KESS_ERR_IO},
      {"count zero, one record", 0, 4 + kRecord, KESS_ERR_IO},
      {"count two, one record", 2, 4 + kRecord, KESS_ERR_IO},
      {"one record and a byte", 1, 5 + kRecord, KESS_ERR_IO},
      {"one record less a byte", 1, 3 + kRecord, KESS_ERR_IO},
      {"largest count, one record", 0xffffffff, 4 + kRecord, KESS_ERR_IO},
      // 4 + 43,608 x count taken mod 2^32 must not match a small size.
      {"count wrapping 32 bits", 98497, (4 + kRecord * 98497) & 0xffffffff,
       KESS_ERR_IO},
      {"64-bit limit", 0xffffffff, UINT64_MAX, KESS_ERR_IO},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    uint8_t prefix[4];
    kess::store_le32(prefix, row.count_field);
    uint32_t count = 777;
    ASSERT_EQ(kess::check_payload_count(prefix, row.size, &count), row.want);
    EXPECT_EQ(count, row.want == KESS_OK ? row.count_field : 777u);
  }
  uint32_t count = 0;
  // Two bytes cannot hold the count, so the call must fail on the size before it touches the null
  // prefix.
  EXPECT_EQ(kess::check_payload_count(nullptr, 2, &count), KESS_ERR_IO);
}

}  // namespace
