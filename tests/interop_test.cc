// The library's files against the tests' independent encoder and decoder
// (support/vault_codec.h), in both directions.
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
#include <openssl/rand.h>

#include "test_util.h"
#include "vault_codec.h"

namespace {

using kess_test::Array;
using kess_test::entries_in;
using kess_test::TempDir;
using kess_test::Vault;

using namespace kess_test::codec;

constexpr char kPassword[] = "interop master password";
constexpr size_t kRecordBytes = KESS_ENTRY_SIZE;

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
