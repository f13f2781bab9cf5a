// The GCM stream on OpenSSL's EVP interface. Each multi-step call chain runs
// a step only if every earlier one succeeded.
#include "gcm_stream.h"

#include <string.h>

#include <openssl/evp.h>

namespace kess {
namespace {

// One cipher update takes a signed 32-bit length; stay well below it.
constexpr size_t kMaxUpdate = size_t{1} << 30;

}  // namespace

// Takes two init calls because the IV length can only be set once a cipher is chosen: the first
// call names the cipher alone, the second passes null for it to keep that choice and supplies key
// and IV. Starting again replaces the previous context.
bool GcmStream::begin_encrypt(const uint8_t (&key)[kKeySize],
                              const uint8_t (&iv)[kIvSize]) {
  ctx_.reset(EVP_CIPHER_CTX_new());
  encrypt_ = true;
  return ctx_ != nullptr &&
         EVP_EncryptInit_ex(ctx_.get(), EVP_aes_256_gcm(), nullptr, nullptr,
                            nullptr) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_SET_IVLEN,
                             static_cast<int>(kIvSize), nullptr) == 1 &&
         EVP_EncryptInit_ex(ctx_.get(), nullptr, nullptr, key, iv) == 1;
}

// Follows the same order as begin_encrypt, with the decrypting calls. Clearing |encrypt_| is what
// steers update() to the matching direction.
bool GcmStream::begin_decrypt(const uint8_t (&key)[kKeySize],
                              const uint8_t (&iv)[kIvSize]) {
  ctx_.reset(EVP_CIPHER_CTX_new());
  encrypt_ = false;
  return ctx_ != nullptr &&
         EVP_DecryptInit_ex(ctx_.get(), EVP_aes_256_gcm(), nullptr, nullptr,
                            nullptr) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_SET_IVLEN,
                             static_cast<int>(kIvSize), nullptr) == 1 &&
         EVP_DecryptInit_ex(ctx_.get(), nullptr, nullptr, key, iv) == 1;
}

bool GcmStream::update(const uint8_t* in, uint8_t* out, size_t size) {
  while (size > 0) {
    // The cap keeps the casts to int below exact. A slice of 2.5 GiB goes through as 1 GiB, 1 GiB
    // and 0.5 GiB; an empty one makes no library call and succeeds.
    size_t take = size < kMaxUpdate ? size : kMaxUpdate;
    int produced = 0;
    int ok = encrypt_ ? EVP_EncryptUpdate(ctx_.get(), out, &produced, in,
                                          static_cast<int>(take))
                      : EVP_DecryptUpdate(ctx_.get(), out, &produced, in,
                                          static_cast<int>(take));
    // Both pointers advance by |take|, so a step that produced any other number of bytes would
    // leave the output out of line with the input.
    if (ok != 1 || produced != static_cast<int>(take)) {
      return false;
    }
    in += take;
    out += take;
    size -= take;
  }
  return true;
}

bool GcmStream::finish_encrypt(uint8_t (&tag)[kTagSize]) {
  // GCM's final call produces nothing; anything else would contradict the
  // length already written.
  uint8_t extra[16];
  int produced = 0;
  // The tag is complete only after the final call, so it is fetched last.
  return EVP_EncryptFinal_ex(ctx_.get(), extra, &produced) == 1 &&
         produced == 0 &&
         EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_GET_TAG,
                             static_cast<int>(kTagSize), tag) == 1;
}

bool GcmStream::finish_decrypt(const uint8_t (&tag)[kTagSize]) {
  // The control call takes a pointer to non-const, so it is given a copy of the caller's const
  // tag.
  uint8_t expected[kTagSize];
  memcpy(expected, tag, sizeof expected);
  uint8_t extra[16];
  int produced = 0;
  // The expected tag must be in place before the final call, which compares it with the computed
  // one and fails on a mismatch.
  return EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_SET_TAG,
                             static_cast<int>(kTagSize), expected) == 1 &&
         EVP_DecryptFinal_ex(ctx_.get(), extra, &produced) == 1 &&
         produced == 0;
}

}  // namespace kess
