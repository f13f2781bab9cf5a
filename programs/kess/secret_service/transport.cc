/*
 * Agrees on a session key with a peer and carries secrets under it, or passes them through
 * unchanged for the plain transport. transport_named() picks the transport; for the encrypted one,
 * agree_key() validates the peer's number, runs the exchange and has derive_key() turn the shared
 * value into the AES key. That key then goes into seal_secret() and open_secret(), which keep no
 * state between calls. Input the peer got wrong is refused as InvalidArgs, while a libcrypto
 * failure becomes kErrorFailed.
 */
#include "secret_service/transport.h"

#include <memory>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include "secret_service/call_arguments.h"

namespace kess_cli {
namespace {

constexpr size_t kGroupBytes = 128;  // the 1024-bit prime
constexpr size_t kKeyBytes = 16;
constexpr size_t kBlockBytes = 16;

// Clears the digits before freeing, as the private exponent and the shared value are held in this
// type too.
struct BnFree {
  void operator()(BIGNUM* number) const { BN_clear_free(number); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct BnCtxFree {
  void operator()(BN_CTX* context) const { BN_CTX_free(context); }
};
struct CipherFree {
  void operator()(EVP_CIPHER_CTX* context) const {
    EVP_CIPHER_CTX_free(context);
  }
};
struct KdfFree {
  void operator()(EVP_KDF_CTX* context) const { EVP_KDF_CTX_free(context); }
};

[[noreturn]] void crypto_failed(const char* what) {
  throw CallRefused(kErrorFailed, std::string("libcrypto failed: ") + what);
}

// Takes ownership of a fresh BIGNUM and turns a failed allocation into a refusal, so a Bn made
// here is never null.
Bn checked(BIGNUM* number) {
  if (number == nullptr) {
    crypto_failed("a big number");
  }
  return Bn(number);
}

// |number| big-endian in exactly kGroupBytes bytes, into |out|.
void put_padded(const BIGNUM* number, unsigned char* out) {
  // Leading zeros are kept: a value of 127 significant bytes is written as one zero byte and then
  // those 127. Without the padding, the two sides would now and then derive different keys from
  // the same number.
  if (BN_bn2binpad(number, out, kGroupBytes) != static_cast<int>(kGroupBytes)) {
    crypto_failed("writing a big number");
  }
}

// No mode is set, so HKDF runs both its extract and its expand step.
Secret derive_key(const unsigned char* shared, size_t size) {
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(
      EVP_KDF_fetch(nullptr, "HKDF", nullptr), EVP_KDF_free);
  if (!kdf) {
    crypto_failed("HKDF");
  }
  std::unique_ptr<EVP_KDF_CTX, KdfFree> context(EVP_KDF_CTX_new(kdf.get()));
  // A writable array, because the parameter constructor takes a non-const char*; the length 0
  // below makes it use strlen.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(
          OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(shared), size),
      OSSL_PARAM_construct_end()};
  Secret key(kKeyBytes);
  if (!context || EVP_KDF_derive(context.get(),
                                 reinterpret_cast<unsigned char*>(key.data()),
                                 kKeyBytes, params) != 1) {
    crypto_failed("HKDF");
  }
  // The bytes were written through data(), which leaves the size at 0 until it is set here.
  key.set_size(kKeyBytes);
  return key;
}

}  // namespace

// The match is exact, case included; an unknown name gives nullopt and leaves the answer to the
// caller.
std::optional<Transport> transport_named(std::string_view algorithm) {
  if (algorithm == kPlainAlgorithm) {
    return Transport::kPlain;
  }
  if (algorithm == kDhAlgorithm) {
    return Transport::kDhAes;
  }
  return std::nullopt;
}

KeyAgreement agree_key(std::string_view peer_public) {
  // Bounds the length before the conversion to int below. Passing is not enough: 128 bytes can
  // still encode a number above the prime, which the range check catches.
  if (peer_public.empty() || peer_public.size() > kGroupBytes) {
    throw CallRefused(kErrorInvalidArgs,
                      "the public key is not a number of the 1024-bit group");
  }
  std::unique_ptr<BN_CTX, BnCtxFree> context(BN_CTX_secure_new());
  if (!context) {
    crypto_failed("a big number context");
  }
  Bn prime = checked(BN_get_rfc2409_prime_1024(nullptr));
  Bn peer = checked(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(peer_public.data()),
                static_cast<int>(peer_public.size()), nullptr));
  // p-1 is computed on a copy, since the prime itself is still needed as the modulus.
  Bn top = checked(BN_dup(prime.get()));
  if (BN_sub_word(top.get(), 1) != 1) {
    crypto_failed("a big number");
  }
  // 1 and p-1 would make the shared value known to anyone.
  if (BN_cmp(peer.get(), BN_value_one()) <= 0 ||
      BN_cmp(peer.get(), top.get()) >= 0) {
    throw CallRefused(kErrorInvalidArgs,
                      "the public key is not a number of the 1024-bit group");
  }
  Bn generator = checked(BN_new());
  // The private exponent and the shared value are requested from libcrypto's secure heap, which
  // falls back to ordinary memory where none is set up.
  Bn ours = checked(BN_secure_new());
  Bn our_public = checked(BN_new());
  Bn shared = checked(BN_secure_new());
  // The random number lies in 0..p-2, and adding 1 moves it to 1..p-1, so the exponent is never
  // zero. The || chain stops at the first failure, so no step works on the result of a failed one.
  // The constant-time exponentiation keeps its timing from depending on the exponent.
  if (BN_set_word(generator.get(), 2) != 1 ||
      BN_priv_rand_range(ours.get(), top.get()) != 1 ||
      BN_add_word(ours.get(), 1) != 1 ||
      BN_mod_exp_mont_consttime(our_public.get(), generator.get(), ours.get(),
                                prime.get(), context.get(), nullptr) != 1 ||
      BN_mod_exp_mont_consttime(shared.get(), peer.get(), ours.get(),
                                prime.get(), context.get(), nullptr) != 1) {
    crypto_failed("the key exchange");
  }
  KeyAgreement agreement;
  agreement.our_public.resize(kGroupBytes);
  put_padded(our_public.get(),
             reinterpret_cast<unsigned char*>(agreement.our_public.data()));
  // Held in a Secret so that the raw shared value is wiped on return, once the key is derived.
  Secret shared_bytes(kGroupBytes);
  put_padded(shared.get(),
             reinterpret_cast<unsigned char*>(shared_bytes.data()));
  shared_bytes.set_size(kGroupBytes);
  agreement.key = derive_key(
      reinterpret_cast<const unsigned char*>(shared_bytes.data()), kGroupBytes);
  return agreement;
}

// With kDhAes, |key| must hold 16 bytes: the cipher reads that many whatever key.size() says. With
// kPlain it is not looked at.
SealedSecret seal_secret(Transport transport, const Secret& key,
                         std::string_view secret) {
  SealedSecret sealed;
  if (transport == Transport::kPlain) {
    sealed.value.append(secret);
    return sealed;
  }
  sealed.parameters.resize(kBlockBytes);
  auto* iv = reinterpret_cast<unsigned char*>(sealed.parameters.data());
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> context(EVP_CIPHER_CTX_new());
  // The secret is within the password field: no size here overflows.
  size_t most = secret.size() + kBlockBytes;
  sealed.value.reserve(most);
  auto* out = reinterpret_cast<unsigned char*>(sealed.value.data());
  int written = 0;
  int last = 0;
  // The IV is drawn before the cipher is initialised with it, and a null context is caught before
  // its first use.
  if (RAND_bytes(iv, kBlockBytes) != 1 || !context ||
      EVP_EncryptInit_ex(context.get(), EVP_aes_128_cbc(), nullptr,
                         reinterpret_cast<const unsigned char*>(key.c_str()),
                         iv) != 1 ||
      EVP_EncryptUpdate(context.get(), out, &written,
                        reinterpret_cast<const unsigned char*>(secret.data()),
                        static_cast<int>(secret.size())) != 1 ||
      EVP_EncryptFinal_ex(context.get(), out + written, &last) != 1) {
    crypto_failed("encrypting a secret");
  }
  // Update writes whole blocks and Final the padded last one: for 20 bytes, 16 + 16 = 32.
  sealed.value.set_size(static_cast<size_t>(written + last));
  return sealed;
}

Secret open_secret(Transport transport, const Secret& key,
                   std::string_view parameters, std::string_view value) {
  Secret secret;
  if (transport == Transport::kPlain) {
    if (!parameters.empty()) {
      throw CallRefused(kErrorInvalidArgs,
                        "a plain session's secret carries no parameters");
    }
    secret.append(value);
    return secret;
  }
  // Padding makes even an empty secret one block long, so an empty |value| cannot be valid. The
  // upper bound also keeps the size within the int that the cipher call takes.
  if (parameters.size() != kBlockBytes || value.empty() ||
      value.size() % kBlockBytes != 0 ||
      value.size() > KESS_PASSWORD_SIZE + kBlockBytes) {
    throw CallRefused(kErrorInvalidArgs,
                      "the secret is not an AES-128-CBC message with a "
                      "16-byte IV, within the password field");
  }
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> context(EVP_CIPHER_CTX_new());
  // The plaintext is shorter than |value| by at least one byte of padding, so this much room holds
  // it.
  secret.reserve(value.size());
  auto* out = reinterpret_cast<unsigned char*>(secret.data());
  int written = 0;
  int last = 0;
  if (!context ||
      EVP_DecryptInit_ex(
          context.get(), EVP_aes_128_cbc(), nullptr,
          reinterpret_cast<const unsigned char*>(key.c_str()),
          reinterpret_cast<const unsigned char*>(parameters.data())) != 1 ||
      EVP_DecryptUpdate(context.get(), out, &written,
                        reinterpret_cast<const unsigned char*>(value.data()),
                        static_cast<int>(value.size())) != 1) {
    crypto_failed("decrypting a secret");
  }
  // Padding is checked only here, so a failure is put down to the caller's message or key and
  // answered with InvalidArgs, unlike the failures above.
  if (EVP_DecryptFinal_ex(context.get(), out + written, &last) != 1) {
    throw CallRefused(kErrorInvalidArgs,
                      "the secret does not decrypt with the session's key");
  }
  // Cuts the padding off: 32 bytes that carry a 20-byte secret give 16 from Update and 4 from
  // Final.
  secret.set_size(static_cast<size_t>(written + last));
  return secret;
}

}  // namespace kess_cli
