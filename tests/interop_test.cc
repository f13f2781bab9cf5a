// An independent reading of the vault file: an encoder and a decoder written
// here from bare OpenSSL calls, with the layout spelled out byte by byte, so
// that a change to the library's own codec cannot make both ends agree on a
// wrong format.
//
//   "KESSARIN" | u32 version | salt 32 | IV 16 | tag 16 | u32 N | N bytes
//   payload = u32 count C + C raw records, N = 4 + 43,608 x C
//
// Key: PBKDF2-HMAC-SHA256, 100,000 iterations, 32 bytes. Cipher: AES-256-GCM
// with a 16-byte IV and a 16-byte tag, no additional authenticated data.
#include "kessarin.h"

#include <stdint.h>
#include <string.h>

#include <array>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "test_util.h"

namespace {

using kess_test::Array;
using kess_test::entries_in;
using kess_test::TempDir;
using kess_test::Vault;

constexpr char kPassword[] = "interop master password";
constexpr size_t kHeaderBytes = 80;
constexpr size_t kRecordBytes = 43608;

using Salt = std::array<uint8_t, 32>;
using Iv = std::array<uint8_t, 16>;
using Tag = std::array<uint8_t, 16>;
using Key = std::array<uint8_t, 32>;
using Bytes = std::vector<uint8_t>;

uint32_t get_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void put_le32(Bytes& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) {
    out.push_back(static_cast<uint8_t>(value >> shift));
  }
}

Key derive_key(const char* password, const Salt& salt) {
  Key key{};
  EXPECT_EQ(
      PKCS5_PBKDF2_HMAC(password, static_cast<int>(strlen(password)),
                        salt.data(), static_cast<int>(salt.size()), 100000,
                        EVP_sha256(), static_cast<int>(key.size()), key.data()),
      1);
  return key;
}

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

// Count, then the records as raw bytes, in order.
Bytes make_payload(const std::vector<kess_entry>& records) {
  Bytes payload;
  put_le32(payload, static_cast<uint32_t>(records.size()));
  for (const kess_entry& record : records) {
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

struct ParsedFile {
  uint32_t version = 0;
  Salt salt{};
  Iv iv{};
  Tag tag{};
  uint32_t ciphertext_size = 0;
};

// Reads the header; fails the test when the file is not shaped as a vault.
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
  if (file.size() != kHeaderBytes + parsed.ciphertext_size) {
    return std::nullopt;
  }
  return decrypt(key, parsed.iv, parsed.tag, file.data() + kHeaderBytes,
                 parsed.ciphertext_size);
}

// Every byte drawn from |seed|: no field need hold a NUL.
kess_entry raw_record(uint32_t seed) {
  kess_entry record;
  std::mt19937 rng(seed);
  auto* bytes = reinterpret_cast<uint8_t*>(&record);
  for (size_t i = 0; i < sizeof record; ++i) {
    bytes[i] = static_cast<uint8_t>(rng());
  }
  return record;
}

void expect_same_records(const std::vector<kess_entry>& got,
                         const std::vector<kess_entry>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(std::memcmp(&got[i], &want[i], sizeof(kess_entry)), 0)
        << "record " << i;
  }
}

class InteropTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(kess_crypto_init(), KESS_OK); }
  TempDir dir_;
};

// What the library writes is, byte for byte, the file this reading expects:
// header fields, sizes, and a payload of count and records in slot order.
TEST_F(InteropTest, LibraryFilesDecodeToSlotOrderPayload) {
  Vault vault = kess_test::make_vault(kPassword);
  ASSERT_NE(vault, nullptr);
  kess_entry a = kess_test::random_entry("a", 1);
  kess_entry b = kess_test::random_entry("b", 2);
  kess_entry c = kess_test::random_entry("c", 3);
  kess_entry d = kess_test::random_entry("d", 4);
  kess_entry d2 = kess_test::random_entry("d", 5);

  struct Row {
    const char* name;
    std::function<void()> change;
    std::vector<kess_entry> want;
  };
  const Row rows[] = {
      {"empty", [] {}, {}},
      {"one entry",
       [&] { ASSERT_EQ(kess_vault_add_entry(vault.get(), &a), KESS_OK); },
       {a}},
      {"last moved into the hole",
       [&] {
         ASSERT_EQ(kess_vault_add_entry(vault.get(), &b), KESS_OK);
         ASSERT_EQ(kess_vault_add_entry(vault.get(), &c), KESS_OK);
         ASSERT_EQ(kess_vault_add_entry(vault.get(), &d), KESS_OK);
         ASSERT_EQ(kess_vault_delete_entry(vault.get(), "b"), KESS_OK);
       },
       {a, d, c}},
      {"update keeps the slot",
       [&] { ASSERT_EQ(kess_vault_update_entry(vault.get(), &d2), KESS_OK); },
       {a, d2, c}},
  };

  std::optional<Key> key;
  std::optional<Salt> first_salt;
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    row.change();
    ASSERT_FALSE(HasFatalFailure());
    std::string path = dir_.file(std::to_string(i) + ".kess");
    ASSERT_EQ(kess_vault_save(vault.get(), path.c_str()), KESS_OK);

    Bytes file = kess_test::read_file(path);
    size_t n = 4 + kRecordBytes * row.want.size();
    ASSERT_EQ(file.size(), kHeaderBytes + n);
    ParsedFile parsed = parse_header(file);
    EXPECT_EQ(parsed.version, 1u);
    EXPECT_EQ(parsed.ciphertext_size, n);
    // Every file of one handle carries its salt, so one derivation serves.
    if (!key) {
      first_salt = parsed.salt;
      key = derive_key(kPassword, parsed.salt);
    }
    EXPECT_EQ(parsed.salt, *first_salt);

    std::optional<Bytes> payload = decode_payload(file, *key);
    ASSERT_TRUE(payload.has_value()) << "tag does not verify";
    EXPECT_EQ(*payload, make_payload(row.want));
  }
  // The sizes fixed by the format, stated outright.
  EXPECT_EQ(kess_test::read_file(dir_.file("0.kess")).size(), 84u);
  EXPECT_EQ(kess_test::read_file(dir_.file("1.kess")).size(), 43692u);
}

// Files written here, with this test's own salt and IVs and records of
// arbitrary bytes, open in the library with the records in their order. The
// reader ignores the version, and the opened handle keeps the file's salt,
// so its next save decodes under the same key.
TEST_F(InteropTest, EncodedFilesOpenInLibrary) {
  Salt salt{};
  ASSERT_EQ(RAND_bytes(salt.data(), static_cast<int>(salt.size())), 1);
  const Key key = derive_key(kPassword, salt);

  struct Row {
    const char* name;
    uint32_t version;
    std::vector<kess_entry> records;
  };
  const Row rows[] = {
      {"empty", 1, {}},
      {"records of arbitrary bytes",
       1,
       {raw_record(10), kess_test::random_entry("second", 11), raw_record(12)}},
      {"version 7", 7, {kess_test::random_entry("v7", 13), raw_record(14)}},
  };

  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    Iv iv{};
    ASSERT_EQ(RAND_bytes(iv.data(), static_cast<int>(iv.size())), 1);
    Bytes payload = make_payload(row.records);
    std::string path = dir_.file(std::to_string(i) + ".kess");
    kess_test::write_file(path,
                          encode_file(key, salt, iv, row.version, payload));

    kess_vault* opened = nullptr;
    ASSERT_EQ(kess_vault_open(kPassword, path.c_str(), &opened), KESS_OK);
    Vault vault(opened);
    expect_same_records(entries_in(vault.get()), row.records);

    std::string resaved = path + ".again";
    ASSERT_EQ(kess_vault_save(vault.get(), resaved.c_str()), KESS_OK);
    Bytes file = kess_test::read_file(resaved);
    ParsedFile parsed = parse_header(file);
    EXPECT_EQ(parsed.version, 1u);
    EXPECT_EQ(parsed.salt, salt);
    EXPECT_NE(parsed.iv, iv);
    std::optional<Bytes> decoded = decode_payload(file, key);
    ASSERT_TRUE(decoded.has_value()) << "tag does not verify";
    EXPECT_EQ(*decoded, payload);
  }
}

}  // namespace
