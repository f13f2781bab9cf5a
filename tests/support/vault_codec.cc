/*
 * Writes and reads whole vault files with direct OpenSSL calls. On the way out make_payload() lays
 * out the records, and encode_file() encrypts them and puts the header in front; on the way back
 * decode_payload() splits the file with parse_header() and decrypts the rest. The header has the
 * magic at 0, version at 8, salt at 12, IV at 44, tag at 60 and ciphertext length at 76, and the
 * ciphertext starts at 80.
 */
#include "vault_codec.h"

#include <string.h>

#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace kess_test::codec {

uint32_t get_le32(const uint8_t* p) {
  // The bytes 2C 01 00 00 give 300. Each is widened to unsigned first, since a last byte of 0x80
  // or more would otherwise shift into the sign bit of an int.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void put_le32(Bytes& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) {
    out.push_back(static_cast<uint8_t>(value >> shift));
  }
}

// The password ends at its first NUL. Salt, hash and round count must match those the file's key
// was made with, or decrypt() rejects the tag.
Key derive_key(const char* password, const Salt& salt) {
  Key key{};
  EXPECT_EQ(
      PKCS5_PBKDF2_HMAC(password, static_cast<int>(strlen(password)),
                        salt.data(), static_cast<int>(salt.size()), 100000,
                        EVP_sha256(), static_cast<int>(key.size()), key.data()),
      1);
  return key;
}

namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// AES-256-GCM with a 16-byte IV; the ciphertext has the payload's length.
Bytes encrypt(const Key& key, const Iv& iv, const Bytes& payload, Tag* tag) {
  Ctx ctx(EVP_CIPHER_CTX_new());
  Bytes out(payload.size() + 16);
  int produced = 0;
  int final_bytes = 0;
  // The order matters: the IV length goes from GCM's default of 12 bytes to 16 after the cipher is
  // chosen and before the IV is read, and the tag exists only after the final call.
  bool ok =
      ctx != nullptr &&
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr,
                         nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 16, nullptr) ==
          1 &&
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.data()) ==
          1 &&
      EVP_EncryptUpdate(ctx.get(), out.data(), &produced, payload.data(),
                        static_cast<int>(payload.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), out.data() + produced, &final_bytes) ==
          1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag->data()) ==
          1;
  EXPECT_TRUE(ok);
  out.resize(static_cast<size_t>(produced + final_bytes));
  return out;
}

// The payload, or nothing when the tag does not verify.
std::optional<Bytes> decrypt(const Key& key, const Iv& iv, const Tag& tag,
                             const uint8_t* ciphertext, size_t size) {
  Ctx ctx(EVP_CIPHER_CTX_new());
  Bytes out(size + 16);
  Tag expected = tag;
  int produced = 0;
  int final_bytes = 0;
  // The update call already writes plaintext, but the tag is compared only in the final call, so
  // out is returned only when the whole chain succeeds.
  bool ok =
      ctx != nullptr &&
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr,
                         nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 16, nullptr) ==
          1 &&
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.data()) ==
          1 &&
      EVP_DecryptUpdate(ctx.get(), out.data(), &produced, ciphertext,
                        static_cast<int>(size)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16,
                          expected.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), out.data() + produced, &final_bytes) == 1;
  if (!ok) {
    return std::nullopt;
  }
  out.resize(static_cast<size_t>(produced + final_bytes));
  return out;
}

}  // namespace

Bytes make_payload(const std::vector<kess_entry>& records) {
  Bytes payload;
  put_le32(payload, static_cast<uint32_t>(records.size()));
  for (const kess_entry& record : records) {
    // Copies the record as it lies in memory, padding included, so a reader needs the same struct
    // layout.
    const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
    payload.insert(payload.end(), bytes, bytes + sizeof record);
  }
  return payload;
}

Bytes encode_file(const Key& key, const Salt& salt, const Iv& iv,
                  uint32_t version, const Bytes& payload) {
  Tag tag{};
  Bytes ciphertext = encrypt(key, iv, payload, &tag);
  Bytes file = {'K', 'E', 'S', 'S', 'A', 'R', 'I', 'N'};
  put_le32(file, version);
  file.insert(file.end(), salt.begin(), salt.end());
  file.insert(file.end(), iv.begin(), iv.end());
  file.insert(file.end(), tag.begin(), tag.end());
  put_le32(file, static_cast<uint32_t>(ciphertext.size()));
  file.insert(file.end(), ciphertext.begin(), ciphertext.end());
  return file;
}

Bytes encode_file(const Key& key, const Salt& salt, const Bytes& payload) {
  Iv iv{};
  // A fresh IV makes two files of the same payload differ; the overload that takes an IV gives
  // repeatable bytes.
  EXPECT_EQ(RAND_bytes(iv.data(), static_cast<int>(iv.size())), 1);
  return encode_file(key, salt, iv, 1, payload);
}

ParsedFile parse_header(const Bytes& file) {
  ParsedFile parsed;
  if (file.size() < kHeaderBytes) {
    ADD_FAILURE() << "file of " << file.size() << " bytes has no header";
    return parsed;
  }
  EXPECT_EQ(std::string(file.begin(), file.begin() + 8), "KESSARIN");
  parsed.version = get_le32(&file[8]);
  std::memcpy(parsed.salt.data(), &file[12], 32);
  std::memcpy(parsed.iv.data(), &file[44], 16);
  std::memcpy(parsed.tag.data(), &file[60], 16);
  parsed.ciphertext_size = get_le32(&file[76]);
  EXPECT_EQ(file.size(), kHeaderBytes + parsed.ciphertext_size);
  return parsed;
}

std::optional<Bytes> decode_payload(const Bytes& file, const Key& key) {
  ParsedFile parsed = parse_header(file);
  // parse_header() only records a wrong length, so it is tested again before decrypt() could read
  // past the end. A file shorter than the header stops here as well.
  if (file.size() != kHeaderBytes + parsed.ciphertext_size) {
    return std::nullopt;
  }
  return decrypt(key, parsed.iv, parsed.tag, file.data() + kHeaderBytes,
                 parsed.ciphertext_size);
}

}  // namespace kess_test::codec
