// The sliced GCM against the single-call cipher (GcmStream, on EVP's
// aes-256-gcm): the same ciphertext and tag for any message cut into any
// slices and pieces, the 32-bit counter wrap included, and no altered bit
// that verifies.
#include "sliced_gcm.h"

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "fault_inject.h"
#include "gcm_stream.h"

namespace {

namespace fault = kess_test::fault;
using Block = std::array<uint8_t, 16>;
using Bytes = std::vector<uint8_t>;

struct Message {
  uint8_t key[kess::kKeySize];
  uint8_t iv[kess::kIvSize];
  Bytes plaintext;
};

struct Sealed {
  Bytes ciphertext;
  uint8_t tag[kess::kTagSize];
};

template <size_t N>
void fill(std::mt19937_64& rng, uint8_t (&bytes)[N]) {
  for (uint8_t& b : bytes) {
    b = static_cast<uint8_t>(rng());
  }
}

Message random_message(std::mt19937_64& rng, size_t size) {
  Message m;
  fill(rng, m.key);
  fill(rng, m.iv);
  m.plaintext.resize(size);
  for (uint8_t& b : m.plaintext) {
    b = static_cast<uint8_t>(rng());
  }
  return m;
}

// The oracle: the whole message in one update.
Sealed single_call(const Message& m) {
  Sealed sealed;
  sealed.ciphertext.resize(m.plaintext.size());
  kess::GcmStream gcm;
  EXPECT_TRUE(gcm.begin_encrypt(m.key, m.iv));
  EXPECT_TRUE(gcm.update(m.plaintext.data(), sealed.ciphertext.data(),
                         m.plaintext.size()));
  EXPECT_TRUE(gcm.finish_encrypt(sealed.tag));
  return sealed;
}

// A message cut into slices at multiples of 16, each slice cut into pieces
// at any byte: the offsets where slices and pieces start.
struct Layout {
  std::vector<size_t> slices;  // starts of slices, the first 0
  std::vector<size_t> pieces;  // starts of pieces, slice starts included
  size_t size;
};

Layout random_layout(std::mt19937_64& rng, size_t size, size_t max_slices) {
  Layout layout{{0}, {0}, size};
  const size_t blocks = size / 16;
  const size_t cuts = blocks == 0 ? 0 : rng() % max_slices;
  std::vector<size_t> starts;
  for (size_t i = 0; i < cuts; ++i) {
    starts.push_back(16 * (1 + rng() % blocks));
  }
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  for (size_t start : starts) {
    if (start < size) {  // a slice may not start at the very end
      layout.slices.push_back(start);
    }
  }
  layout.pieces = layout.slices;
  for (size_t i = 0, n = rng() % 4; i < n && size > 1; ++i) {
    layout.pieces.push_back(1 + rng() % (size - 1));
  }
  std::sort(layout.pieces.begin(), layout.pieces.end());
  layout.pieces.erase(std::unique(layout.pieces.begin(), layout.pieces.end()),
                      layout.pieces.end());
  return layout;
}

// Runs every slice of |layout| from |in| into |out| (which may be |in|),
// in reverse order, as threads may finish them; false when one fails.
bool run_slices(const kess::SlicedGcm& gcm, bool encrypt, const Layout& layout,
                const uint8_t* in, uint8_t* out,
                std::vector<kess::GcmSliceHash>& hashes) {
  for (size_t s = layout.slices.size(); s-- > 0;) {
    const size_t begin = layout.slices[s];
    const size_t end =
        s + 1 < layout.slices.size() ? layout.slices[s + 1] : layout.size;
    std::vector<kess::GcmPiece> pieces;
    for (size_t p = 0; p < layout.pieces.size(); ++p) {
      const size_t from = layout.pieces[p];
      const size_t to =
          p + 1 < layout.pieces.size() ? layout.pieces[p + 1] : layout.size;
      if (from >= begin && to <= end && to > from) {
        pieces.push_back({in + from, out + from, to - from});
      }
    }
    const bool ok = encrypt ? gcm.encrypt_slice(begin, pieces.data(),
                                                pieces.size(), &hashes[s])
                            : gcm.decrypt_slice(begin, pieces.data(),
                                                pieces.size(), &hashes[s]);
    if (!ok) {
      return false;
    }
  }
  return true;
}

// Encrypts |m| in slices into a new buffer, and decrypts the single call's
// ciphertext in slices in place: both must give the single call's bytes.
void expect_as_single_call(const Message& m, const Layout& layout) {
  SCOPED_TRACE(std::to_string(layout.slices.size()) + " slices, " +
               std::to_string(layout.pieces.size()) + " pieces");
  const Sealed want = single_call(m);
  kess::SlicedGcm gcm;
  ASSERT_TRUE(gcm.begin(m.key, m.iv));

  Bytes ciphertext(m.plaintext.size());
  std::vector<kess::GcmSliceHash> hashes(layout.slices.size());
  ASSERT_TRUE(run_slices(gcm, true, layout, m.plaintext.data(),
                         ciphertext.data(), hashes));
  EXPECT_EQ(ciphertext, want.ciphertext);
  uint8_t tag[kess::kTagSize];
  ASSERT_TRUE(gcm.tag(hashes.data(), hashes.size(), tag));
  EXPECT_EQ(memcmp(tag, want.tag, sizeof tag), 0);

  Bytes text = want.ciphertext;
  std::vector<kess::GcmSliceHash> decrypted(layout.slices.size());
  ASSERT_TRUE(
      run_slices(gcm, false, layout, text.data(), text.data(), decrypted));
  EXPECT_EQ(text, m.plaintext);
  EXPECT_TRUE(gcm.verify(decrypted.data(), decrypted.size(), want.tag));
}

TEST(SlicedGcmTest, MatchesTheSingleCallCipher) {
  std::mt19937_64 rng(13);
  const size_t sizes[] = {0,
                          1,
                          15,
                          16,
                          17,
                          31,
                          32,
                          33,
                          255,
                          4096 + 5,
                          65536 * 3 + 1,
                          size_t{3} << 20,
                          (size_t{5} << 20) + 9};
  for (size_t size : sizes) {
    SCOPED_TRACE("size " + std::to_string(size));
    const int trials = size > 100000 ? 2 : 8;
    for (int trial = 0; trial < trials; ++trial) {
      const Message m = random_message(rng, size);
      expect_as_single_call(m, random_layout(rng, size, 12));
    }
  }
}

// GCM's own arithmetic, written plainly (branches and all) to find IVs for
// a chosen J0: x * y in GF(2^128), GCM's bit order.
Block multiply(const Block& x, const Block& y) {
  Block z{};
  Block v = y;
  for (int i = 0; i < 128; ++i) {
    if ((x[i / 8] >> (7 - i % 8)) & 1) {
      for (int j = 0; j < 16; ++j) {
        z[j] ^= v[j];
      }
    }
    const bool low_bit = v[15] & 1;
    for (int j = 15; j > 0; --j) {
      v[j] = static_cast<uint8_t>((v[j] >> 1) | (v[j - 1] << 7));
    }
    v[0] >>= 1;
    if (low_bit) {
      v[0] ^= 0xE1;
    }
  }
  return z;
}

// x^(2^128 - 2), the inverse of a non-zero x.
Block inverse(const Block& x) {
  Block result{0x80};
  Block square = x;
  for (int i = 1; i < 128; ++i) {
    square = multiply(square, square);
    result = multiply(result, square);
  }
  return result;
}

Block aes_block(const uint8_t (&key)[kess::kKeySize], const Block& in) {
  Block out{};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int produced = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, key, nullptr),
            1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &produced, in.data(), 16), 1);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// An IV whose J0 = ((IV * H) ^ [128]) * H has |low| as its last 32 bits:
// IV = (J0 * H^-1 ^ [128]) * H^-1.
void choose_iv(std::mt19937_64& rng, Message& m, uint32_t low) {
  Block j0;
  for (uint8_t& b : j0) {
    b = static_cast<uint8_t>(rng());
  }
  for (int i = 0; i < 4; ++i) {
    j0[15 - i] = static_cast<uint8_t>(low >> (8 * i));
  }
  const Block h_inverse = inverse(aes_block(m.key, Block{}));
  Block iv = multiply(j0, h_inverse);
  iv[15] ^= 128;
  iv = multiply(iv, h_inverse);
  memcpy(m.iv, iv.data(), sizeof m.iv);

  // The single call's first keystream block is AES_K(inc32(J0)): the IV is
  // the one wanted.
  Message zeros = m;
  zeros.plaintext.assign(16, 0);
  Block counter = j0;
  const uint32_t next = low + 1;
  for (int i = 0; i < 4; ++i) {
    counter[15 - i] = static_cast<uint8_t>(next >> (8 * i));
  }
  const Block keystream = aes_block(m.key, counter);
  ASSERT_EQ(single_call(zeros).ciphertext,
            Bytes(keystream.begin(), keystream.end()));
}

// The low 32 bits of the counter wrap to zero inside the message, without
// a carry into the upper 96: in a slice, at a slice's first block, at a
// piece boundary or not.
TEST(SlicedGcmTest, CounterWrapsInItsLowThirtyTwoBitsOnly) {
  std::mt19937_64 rng(2);
  const size_t size = 16 * 80 + 7;
  for (uint32_t low :
       {0xFFFFFFFFu, 0xFFFFFFFEu, 0xFFFFFFF6u, 0xFFFFFFC0u, 0xFFFFFFB2u}) {
    SCOPED_TRACE("J0 ends in " + std::to_string(low));
    Message m = random_message(rng, size);
    choose_iv(rng, m, low);
    // Block i runs on counter low + 1 + i: block (2^32 - 1 - low) is the
    // first on a wrapped counter.
    const size_t wrap = 16 * static_cast<size_t>(0xFFFFFFFFu - low);
    std::vector<Layout> layouts = {{{0}, {0}, size}};
    if (wrap > 0 && wrap < size) {
      layouts.push_back({{0, wrap}, {0, wrap}, size});
      layouts.push_back({{0, wrap - 16}, {0, wrap - 16, wrap + 3}, size});
    }
    for (int i = 0; i < 6; ++i) {
      layouts.push_back(random_layout(rng, size, 6));
    }
    for (const Layout& layout : layouts) {
      expect_as_single_call(m, layout);
    }
  }
}

TEST(SlicedGcmTest, EveryBitFlipIsRejected) {
  std::mt19937_64 rng(7);
  const Message m = random_message(rng, 37);
  const Sealed sealed = single_call(m);
  kess::SlicedGcm gcm;
  ASSERT_TRUE(gcm.begin(m.key, m.iv));
  const size_t bits = 8 * (sealed.ciphertext.size() + sizeof sealed.tag);
  for (size_t bit = 0; bit <= bits; ++bit) {
    Sealed altered = sealed;
    const size_t byte = bit / 8;
    if (bit == bits) {
      // none altered: the control
    } else if (byte < altered.ciphertext.size()) {
      altered.ciphertext[byte] ^= static_cast<uint8_t>(1 << (bit % 8));
    } else {
      altered.tag[byte - altered.ciphertext.size()] ^=
          static_cast<uint8_t>(1 << (bit % 8));
    }
    const Layout layout = random_layout(rng, m.plaintext.size(), 3);
    std::vector<kess::GcmSliceHash> hashes(layout.slices.size());
    ASSERT_TRUE(run_slices(gcm, false, layout, altered.ciphertext.data(),
                           altered.ciphertext.data(), hashes));
    EXPECT_EQ(gcm.verify(hashes.data(), hashes.size(), altered.tag),
              bit == bits)
        << "bit " << bit;
  }
}

// The tag is only given for slices that tile the message from its start.
TEST(SlicedGcmTest, SlicesThatDoNotTileTheMessageGiveNoTag) {
  std::mt19937_64 rng(5);
  const Message m = random_message(rng, 100);
  kess::SlicedGcm gcm;
  ASSERT_TRUE(gcm.begin(m.key, m.iv));
  Bytes out(m.plaintext.size());
  const kess::GcmPiece whole[] = {
      {m.plaintext.data(), out.data(), m.plaintext.size()}};
  kess::GcmSliceHash misaligned;
  EXPECT_FALSE(gcm.encrypt_slice(8, whole, 1, &misaligned));

  // The join judges only where the slices lie.
  struct Row {
    const char* name;
    std::vector<std::pair<size_t, size_t>> slices;  // offset, size
    bool tiles;
  };
  const Row rows[] = {
      {"whole", {{0, 100}}, true},
      {"three", {{0, 32}, {32, 48}, {80, 20}}, true},
      {"not from 0", {{16, 84}}, false},
      {"a gap", {{0, 32}, {48, 52}}, false},
      {"an overlap", {{0, 48}, {32, 68}}, false},
      {"out of order", {{32, 68}, {0, 32}}, false},
      {"a short slice before the last", {{0, 40}, {40, 60}}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<kess::GcmSliceHash> hashes(row.slices.size());
    for (size_t i = 0; i < row.slices.size(); ++i) {
      hashes[i].offset = row.slices[i].first;
      hashes[i].size = row.slices[i].second;
    }
    uint8_t tag[kess::kTagSize];
    EXPECT_EQ(gcm.tag(hashes.data(), hashes.size(), tag), row.tiles);
  }
}

// Each cipher call of a sliced encryption fails in turn: the call that
// makes it gives false, and with none failing the tag is the single call's.
TEST(SlicedGcmTest, EachFailingCipherCallFails) {
  std::mt19937_64 rng(11);
  const Message m = random_message(rng, 200000);
  const Sealed want = single_call(m);
  const Layout layout = {
      {0, 65536, 131072}, {0, 65536, 100000, 131072}, m.plaintext.size()};
  Bytes out(m.plaintext.size());
  uint8_t tag[kess::kTagSize];
  unsigned long failures = fault::fail_each(
      fault::failing(fault::Family::kCipher, 0),
      [&] {
        kess::SlicedGcm gcm;
        std::vector<kess::GcmSliceHash> hashes(layout.slices.size());
        return gcm.begin(m.key, m.iv) &&
               run_slices(gcm, true, layout, m.plaintext.data(), out.data(),
                          hashes) &&
               gcm.tag(hashes.data(), hashes.size(), tag);
      },
      [&](bool ok, const fault::Session& session) {
        EXPECT_EQ(ok, !session.injected);
        EXPECT_EQ(session.heap_change, 0);
        if (!session.injected) {
          EXPECT_EQ(out, want.ciphertext);
          EXPECT_EQ(memcmp(tag, want.tag, sizeof tag), 0);
        }
      });
  // Context, init and two updates for H and J0; context, init and updates
  // for each slice.
  EXPECT_GE(failures, 12u);
}

TEST(SlicedGcmTest, AvailableOnThisMachineWhenItHasAesAndPclmul) {
#if defined(__x86_64__)
  EXPECT_EQ(kess::sliced_gcm_available(),
            __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul"));
#else
  EXPECT_FALSE(kess::sliced_gcm_available());
#endif
}

}  // namespace
