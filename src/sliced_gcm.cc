// The sliced GCM on OpenSSL's AES-256-ECB, AES-256-CTR and GMAC, with the
// multiplications of the join done here.
#include "sliced_gcm.h"

#include <string.h>

#include <memory>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>

namespace kess {
namespace {

// Ciphertext is hashed and deciphered this many bytes at a time, so that
// the second pass over a stretch finds it still in the cache.
constexpr size_t kChunk = size_t{64} << 10;

// GCM encrypts at most 2^32 - 2 blocks under one IV.
constexpr uint64_t kMaxMessage = (uint64_t{1} << 36) - 32;

// An element of GF(2^128) in GCM's bit order: the first byte's top bit is
// the coefficient of x^0. |hi| holds bytes 0-7, |lo| bytes 8-15, both
// big-endian.
struct Field {
  uint64_t hi;
  uint64_t lo;
};

constexpr Field kOne = {uint64_t{1} << 63, 0};

uint64_t load_be64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) {
    v = (v << 8) | p[i];
  }
  return v;
}

void store_be64(uint64_t v, uint8_t* p) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

Field load(const uint8_t (&bytes)[16]) {
  return {load_be64(bytes), load_be64(bytes + 8)};
}

void store(const Field& f, uint8_t (&bytes)[16]) {
  store_be64(f.hi, bytes);
  store_be64(f.lo, bytes + 8);
}

Field add(Field a, Field b) { return {a.hi ^ b.hi, a.lo ^ b.lo}; }

// Keeps the compiler from turning a mask back into a branch.
uint64_t opaque(uint64_t v) {
  __asm__("" : "+r"(v));
  return v;
}

// x * y: shift-and-add over the 128 bits of x, with masks in place of
// branches and no table, so that neither time nor memory access depends on
// the values.
Field multiply(Field x, Field y) {
  Field z = {0, 0};
  Field v = y;
  for (int i = 0; i < 128; ++i) {
    const uint64_t word = i < 64 ? x.hi : x.lo;
    const uint64_t take = opaque(0 - ((word >> (63 - (i & 63))) & 1));
    z.hi ^= v.hi & take;
    z.lo ^= v.lo & take;
    const uint64_t reduce = opaque(0 - (v.lo & 1));
    v.lo = (v.lo >> 1) | (v.hi << 63);
    v.hi = (v.hi >> 1) ^ (uint64_t{0xE1} << 56 & reduce);
  }
  return z;
}

// h^n by squaring; n is a block count, public.
Field power(Field h, uint64_t n) {
  Field result = kOne;
  for (int bit = 63; bit >= 0; --bit) {
    result = multiply(result, result);
    if ((n >> bit) & 1) {
      result = multiply(result, h);
    }
  }
  return result;
}

uint64_t blocks_of(uint64_t bytes) { return bytes / 16 + (bytes % 16 != 0); }

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

// AES-256-CTR over a slice from its first counter block, restarted with
// the upper 96 bits unchanged where the low 32 wrap.
class CounterStream {
 public:
  ~CounterStream() { wipe(counter_, sizeof counter_); }

  [[nodiscard]] bool begin(const EVP_CIPHER* ctr, const uint8_t* key,
                           const uint8_t (&j0)[16], uint64_t first_block) {
    memcpy(counter_, j0, sizeof counter_);
    const uint32_t low = static_cast<uint32_t>(load_be64(j0 + 8) + first_block +
                                               1);  // inc32^(b+1), mod 2^32
    set_low(low);
    ctx_.reset(EVP_CIPHER_CTX_new());
    return ctx_ != nullptr &&
           EVP_EncryptInit_ex(ctx_.get(), ctr, nullptr, key, counter_) == 1;
  }

  [[nodiscard]] bool apply(const uint8_t* in, uint8_t* out, size_t size) {
    while (size > 0) {
      if (until_wrap_ == 0) {
        set_low(0);
        if (EVP_EncryptInit_ex(ctx_.get(), nullptr, nullptr, nullptr,
                               counter_) != 1) {
          return false;
        }
      }
      const size_t take = size < until_wrap_ ? size : until_wrap_;
      int produced = 0;
      if (EVP_EncryptUpdate(ctx_.get(), out, &produced, in,
                            static_cast<int>(take)) != 1 ||
          produced != static_cast<int>(take)) {
        return false;
      }
      in += take;
      out += take;
      size -= take;
      until_wrap_ -= take;
    }
    return true;
  }

 private:
  void set_low(uint32_t low) {
    for (int i = 0; i < 4; ++i) {
      counter_[15 - i] = static_cast<uint8_t>(low >> (8 * i));
    }
    until_wrap_ = ((uint64_t{1} << 32) - low) * 16;
  }

  CipherCtx ctx_;
  uint8_t counter_[16] = {};
  uint64_t until_wrap_ = 0;  // bytes before the low 32 bits wrap
};

}  // namespace

bool sliced_gcm_available() {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  __builtin_cpu_init();
  return __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul");
#else
  return false;
#endif
}

SlicedGcm::~SlicedGcm() {
  wipe(key_, sizeof key_);
  wipe(h_, sizeof h_);
  wipe(j0_, sizeof j0_);
  wipe(encrypted_j0_, sizeof encrypted_j0_);
  EVP_CIPHER_free(ctr_);
  EVP_MAC_free(gmac_);
}

bool SlicedGcm::begin(const uint8_t (&key)[kKeySize],
                      const uint8_t (&iv)[kIvSize]) {
  memcpy(key_, key, sizeof key_);
  memcpy(iv_, iv, sizeof iv_);
  EVP_CIPHER_free(ctr_);
  EVP_MAC_free(gmac_);
  ctr_ = EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr);
  gmac_ = EVP_MAC_fetch(nullptr, "GMAC", nullptr);
  EVP_CIPHER* ecb = EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  const uint8_t zero[16] = {};
  int produced = 0;
  bool ok = ctr_ != nullptr && gmac_ != nullptr && ecb != nullptr &&
            ctx != nullptr &&
            EVP_EncryptInit_ex(ctx.get(), ecb, nullptr, key_, nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
            EVP_EncryptUpdate(ctx.get(), h_, &produced, zero, 16) == 1 &&
            produced == 16;
  EVP_CIPHER_free(ecb);
  if (!ok) {
    return false;
  }
  // A 16-byte IV is hashed: J0 = ((IV * H) ^ [128]_128) * H.
  const Field h = load(h_);
  Field j0 = multiply(load(iv_), h);
  j0.lo ^= 128;
  store(multiply(j0, h), j0_);
  return EVP_EncryptUpdate(ctx.get(), encrypted_j0_, &produced, j0_, 16) == 1 &&
         produced == 16;
}

bool SlicedGcm::encrypt_slice(uint64_t offset, const GcmPiece* pieces,
                              size_t count, GcmSliceHash* hash) const {
  return run_slice(true, offset, pieces, count, hash);
}

bool SlicedGcm::decrypt_slice(uint64_t offset, const GcmPiece* pieces,
                              size_t count, GcmSliceHash* hash) const {
  return run_slice(false, offset, pieces, count, hash);
}

bool SlicedGcm::run_slice(bool encrypt, uint64_t offset, const GcmPiece* pieces,
                          size_t count, GcmSliceHash* hash) const {
  uint64_t size = 0;
  for (size_t i = 0; i < count; ++i) {
    if (pieces[i].size > kMaxMessage - size) {
      return false;
    }
    size += pieces[i].size;
  }
  if (offset % 16 != 0 || offset > kMaxMessage - size) {
    return false;
  }
  CounterStream keystream;
  if (!keystream.begin(ctr_, key_, j0_, offset / 16)) {
    return false;
  }
  MacCtx mac(EVP_MAC_CTX_new(gmac_));
  char cipher_name[] = "AES-256-GCM";
  uint8_t iv[kIvSize];
  memcpy(iv, iv_, sizeof iv);
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher_name, 0),
      OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_IV, iv, sizeof iv),
      OSSL_PARAM_construct_end()};
  if (mac == nullptr ||
      EVP_MAC_init(mac.get(), key_, sizeof key_, params) != 1) {
    return false;
  }
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* in = pieces[i].in;
    uint8_t* out = pieces[i].out;
    for (size_t left = pieces[i].size; left > 0;) {
      const size_t take = left < kChunk ? left : kChunk;
      // The hash is always of the ciphertext: after encryption, and before
      // a decryption in place overwrites it.
      const bool ok = encrypt ? keystream.apply(in, out, take) &&
                                    EVP_MAC_update(mac.get(), out, take) == 1
                              : EVP_MAC_update(mac.get(), in, take) == 1 &&
                                    keystream.apply(in, out, take);
      if (!ok) {
        return false;
      }
      in += take;
      out += take;
      left -= take;
    }
  }
  uint8_t gmac[16];
  WipeOnExit wipe_gmac(gmac);
  size_t written = 0;
  if (EVP_MAC_final(mac.get(), gmac, &written, sizeof gmac) != 1 ||
      written != sizeof gmac) {
    return false;
  }
  // W = GMAC ^ AES_K(J0) ^ L'(S) * H.
  const Field length = {size * 8, 0};
  const Field w =
      add(add(load(gmac), load(encrypted_j0_)), multiply(length, load(h_)));
  hash->offset = offset;
  hash->size = size;
  store(w, hash->w);
  return true;
}

bool SlicedGcm::tag(const GcmSliceHash* hashes, size_t count,
                    uint8_t (&tag)[kTagSize]) const {
  const Field h = load(h_);
  Field sum = {0, 0};  // Y * H of the slices so far
  uint64_t end = 0;
  // Slices are mostly of one size: each power is made once.
  uint64_t power_blocks = 0;
  Field h_power = kOne;
  for (size_t i = 0; i < count; ++i) {
    const GcmSliceHash& slice = hashes[i];
    if (slice.offset != end || (end % 16) != 0 ||
        slice.size > kMaxMessage - end) {
      return false;
    }
    const uint64_t blocks = blocks_of(slice.size);
    if (blocks != power_blocks) {
      h_power = power(h, blocks);
      power_blocks = blocks;
    }
    sum = add(multiply(sum, h_power), load(slice.w));
    end += slice.size;
  }
  const Field length = {0, end * 8};
  Field result = add(add(load(encrypted_j0_), sum), multiply(length, h));
  store(result, tag);
  return true;
}

bool SlicedGcm::verify(const GcmSliceHash* hashes, size_t count,
                       const uint8_t (&expected)[kTagSize]) const {
  uint8_t computed[kTagSize];
  WipeOnExit wipe_computed(computed);
  return tag(hashes, count, computed) &&
         CRYPTO_memcmp(computed, expected, sizeof computed) == 0;
}

}  // namespace kess
