// AES-256-GCM as GcmStream computes it (a 16-byte IV, no additional
// authenticated data, a 16-byte tag), cut into slices that threads can
// encrypt, decrypt and hash side by side. Ciphertext and tag are byte for
// byte those of the single-call cipher.
//
// A slice starts at a multiple of 16 bytes of the message, so that it holds
// whole counter blocks and whole GHASH blocks (the last slice may end short).
// With H = AES_K(0) and J0 = GHASH_H(IV || 0^64 || [128]_64):
//  - its keystream is AES-256-CTR from the counter block inc32^(b+1)(J0),
//    b being its first block. GCM increments only the low 32 bits of the
//    counter, but the CTR cipher carries into all 128, so the slice is
//    restarted where those 32 bits wrap to zero;
//  - its ciphertext's GHASH, W = Y(S) * H, comes from the library's GMAC
//    over that ciphertext under the same key and IV: GMAC gives
//    AES_K(J0) ^ (Y(S) ^ L'(S)) * H, with L'(S) = [bitlen(S)]_64 || 0^64.
// The tag then joins the slices in order: Y(A || B) * H =
// (Y(A) * H) * H^blocks(B) ^ Y(B) * H, and tag = AES_K(J0) ^ Y(C) * H ^
// L * H with L = 0^64 || [bitlen(C)]_64. Those few multiplications in
// GF(2^128) are done here, in constant time.
//
// It is only faster than the single call where AES and the carry-less
// multiply run in hardware (sliced_gcm_available()); elsewhere the callers
// keep to GcmStream.
#ifndef KESSARIN_SRC_SLICED_GCM_H_
#define KESSARIN_SRC_SLICED_GCM_H_

#include <stddef.h>
#include <stdint.h>

#include <openssl/evp.h>

#include "file_format.h"
#include "secure.h"
#include "vault.h"

namespace kess {

// True on an x86-64 CPU with AES-NI and PCLMUL.
bool sliced_gcm_available();

// Bytes of a slice: |size| bytes from |in| into |out|, which is |in| itself
// or does not overlap it.
struct GcmPiece {
  const uint8_t* in;
  uint8_t* out;
  size_t size;
};

// What a slice contributes to the tag. W depends on H, so it is wiped with
// the slice.
struct GcmSliceHash {
  GcmSliceHash() = default;
  ~GcmSliceHash() { wipe(w, sizeof w); }
  GcmSliceHash(const GcmSliceHash&) = delete;
  GcmSliceHash& operator=(const GcmSliceHash&) = delete;

  uint64_t offset = 0;  // of the slice in the message
  uint64_t size = 0;
  uint8_t w[16] = {};  // Y(S) * H
};

// One message under one key and IV. After begin(), the slice and tag calls
// only read the object, so any number of threads may run them at once.
class SlicedGcm {
 public:
  SlicedGcm() = default;
  ~SlicedGcm();
  SlicedGcm(const SlicedGcm&) = delete;
  SlicedGcm& operator=(const SlicedGcm&) = delete;

  // Derives H, J0 and AES_K(J0). False when the crypto library fails; the
  // object is then unusable.
  [[nodiscard]] bool begin(const uint8_t (&key)[kKeySize],
                           const uint8_t (&iv)[kIvSize]);

  // Encrypts or decrypts the slice at |offset| of the message (a multiple of
  // 16), given as |count| pieces that follow one another in the message,
  // and gives its share of the tag. Decryption hashes each stretch of
  // ciphertext before it overwrites it, so it may run in place. False when
  // |offset| is not a multiple of 16, when the slice would reach past what
  // GCM can encrypt under one IV, or when the crypto library fails; the
  // output then holds whatever was written.
  [[nodiscard]] bool encrypt_slice(uint64_t offset, const GcmPiece* pieces,
                                   size_t count, GcmSliceHash* hash) const;
  [[nodiscard]] bool decrypt_slice(uint64_t offset, const GcmPiece* pieces,
                                   size_t count, GcmSliceHash* hash) const;

  // The tag of the message that |count| slice hashes make, given in message
  // order. False unless they follow one another from offset 0 and each but
  // the last ends at a multiple of 16.
  [[nodiscard]] bool tag(const GcmSliceHash* hashes, size_t count,
                         uint8_t (&tag)[kTagSize]) const;
  // True only when those hashes give |expected|, compared in constant time.
  [[nodiscard]] bool verify(const GcmSliceHash* hashes, size_t count,
                            const uint8_t (&expected)[kTagSize]) const;

 private:
  [[nodiscard]] bool run_slice(bool encrypt, uint64_t offset,
                               const GcmPiece* pieces, size_t count,
                               GcmSliceHash* hash) const;

  uint8_t key_[kKeySize] = {};
  uint8_t iv_[kIvSize] = {};
  uint8_t h_[16] = {};
  uint8_t j0_[16] = {};
  uint8_t encrypted_j0_[16] = {};
  EVP_CIPHER* ctr_ = nullptr;
  EVP_MAC* gmac_ = nullptr;
};

}  // namespace kess

#endif  // KESSARIN_SRC_SLICED_GCM_H_
