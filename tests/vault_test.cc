// Creating a handle: the key rule, fresh salts, the initial capacity and the
// refusal of a password too long for the key derivation.
#include "vault.h"

#include "kessarin.h"

#include <limits.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "fault_inject.h"
#include "test_util.h"

namespace {

namespace fault = kess_test::fault;
using fault::Family;

// Salt and key open the handle, so a handle block whose first non-zero byte
// lies at or after kSecretsEnd holds neither.
static_assert(offsetof(kess_vault, salt) == 0);
static_assert(offsetof(kess_vault, key) == kess::kSaltSize);
constexpr size_t kSecretsEnd = kess::kSaltSize + kess::kKeySize;

TEST(VaultTest, CreateDerivesKeyFromPasswordAndSalt) {
  const struct {
    const char* name;
    const char* password;
  } rows[] = {
      {"empty", ""},
      {"utf-8 bytes", "p\xc3\xa4ssw\xc3\xb6rd"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    kess_vault* raw = nullptr;
    ASSERT_EQ(kess_vault_create(row.password, &raw), KESS_OK);
    kess_test::Vault vault(raw);
    EXPECT_EQ(vault->entry_count, 0u);
    EXPECT_EQ(vault->entry_capacity, size_t{KESS_INITIAL_CAPACITY});
    EXPECT_NE(vault->entries, nullptr);
    EXPECT_TRUE(vault->unlocked);

    // The key, computed here straight from OpenSSL.
    uint8_t want[kess::kKeySize];
    ASSERT_EQ(
        PKCS5_PBKDF2_HMAC(row.password, static_cast<int>(strlen(row.password)),
                          vault->salt, sizeof vault->salt, KESS_KDF_ITERATIONS,
                          EVP_sha256(), sizeof want, want),
        1);
    EXPECT_EQ(memcmp(vault->key, want, sizeof want), 0);

    // The handle is usable.
    kess_entry entry = kess_test::make_entry("id", "title");
    kess_entry got;
    ASSERT_EQ(kess_vault_add_entry(vault.get(), &entry), KESS_OK);
    ASSERT_EQ(kess_vault_get_entry(vault.get(), "id", &got), KESS_OK);
    EXPECT_EQ(memcmp(&got, &entry, sizeof got), 0);
  }
}

TEST(VaultTest, SamePasswordGivesFreshSaltAndKey) {
  kess_test::Vault first = kess_test::make_vault("same");
  kess_test::Vault second = kess_test::make_vault("same");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(memcmp(first->salt, second->salt, sizeof first->salt), 0);
  EXPECT_NE(memcmp(first->key, second->key, sizeof first->key), 0);
}

// A read-only text of 2^31 + 4,095 bytes 'a' and a NUL. It is one 2 MiB
// block of a memory file mapped over and over, so it costs 2 MiB of memory
// instead of 2 GiB.
class LongText {
 public:
  LongText() {
    fd_ = memfd_create("long-text", 0);
    if (fd_ < 0 || ftruncate(fd_, kBlock + kPage) != 0) {
      return;
    }
    void* block = mmap(nullptr, kBlock + kPage, PROT_READ | PROT_WRITE,
                       MAP_SHARED, fd_, 0);
    if (block == MAP_FAILED) {
      return;
    }
    memset(block, 'a', kBlock + kPage);
    static_cast<char*>(block)[kBlock + kPage - 1] = '\0';
    munmap(block, kBlock + kPage);
    void* base = mmap(nullptr, kSize + kPage, PROT_NONE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) {
      return;
    }
    base_ = static_cast<char*>(base);
    // Every block of 'a', then the last page of the file, which ends in NUL.
    for (size_t offset = 0; offset <= kSize; offset += kBlock) {
      const bool last = offset == kSize;
      if (mmap(base_ + offset, last ? kPage : kBlock, PROT_READ,
               MAP_SHARED | MAP_FIXED, fd_, last ? kBlock : 0) == MAP_FAILED) {
        munmap(base_, kSize + kPage);
        base_ = nullptr;
        return;
      }
    }
  }
  ~LongText() {
    if (base_ != nullptr) {
      munmap(base_, kSize + kPage);
    }
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  LongText(const LongText&) = delete;
  LongText& operator=(const LongText&) = delete;

  // Null when the text could not be made.
  const char* c_str() const { return base_; }

 private:
  static constexpr size_t kBlock = size_t{1} << 21;
  static constexpr size_t kPage = 4096;
  static constexpr size_t kSize = size_t{1} << 31;
  int fd_ = -1;
  char* base_ = nullptr;
};

TEST(VaultTest, PasswordLongerThanInt32MaxIsRefused) {
  const LongText password;
  ASSERT_NE(password.c_str(), nullptr);
  ASSERT_GT(strlen(password.c_str()), size_t{INT_MAX});
  int sentinel = 0;
  kess_vault* out = reinterpret_cast<kess_vault*>(&sentinel);
  EXPECT_EQ(kess_vault_create(password.c_str(), &out), KESS_ERR_CRYPTO);
  EXPECT_EQ(out, reinterpret_cast<kess_vault*>(&sentinel));
}

TEST(VaultFaultTest, CreateFailsCleanlyAtEachStep) {
  struct Row {
    const char* name;
    Family family;
    unsigned long call;
    kess_status want;
    size_t freed;  // blocks freed, the handle last
  };
  const Row rows[] = {
      {"handle allocation", Family::kAlloc, 1, KESS_ERR_NOMEM, 0},
      {"random salt", Family::kRand, 1, KESS_ERR_CRYPTO, 1},
      {"key derivation", Family::kKdf, 1, KESS_ERR_CRYPTO, 1},
      {"entry array allocation", Family::kAlloc, 2, KESS_ERR_NOMEM, 1},
      {"id index allocation", Family::kAlloc, 3, KESS_ERR_NOMEM, 2},
  };
  kess_vault unused;
  kess_vault* const untouched = &unused;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    kess_vault* out = untouched;
    fault::start(fault::failing(row.family, row.call));
    kess_status status = kess_vault_create("correct horse", &out);
    fault::Session session = fault::stop();

    EXPECT_TRUE(session.injected);
    EXPECT_EQ(status, row.want);
    EXPECT_EQ(out, untouched);
    EXPECT_EQ(session.heap_change, 0);
    ASSERT_EQ(session.freed_count, row.freed);
    // The array and the index before the handle were never written.
    for (size_t i = 0; i + 1 < row.freed; ++i) {
      EXPECT_EQ(session.freed[i].first_nonzero, fault::kClean) << i;
    }
    if (row.freed != 0) {
      // The failing call has filled the salt, or salt and key, for real.
      const fault::FreedBlock& handle = session.freed[row.freed - 1];
      EXPECT_GE(handle.size, sizeof(kess_vault));
      EXPECT_GE(handle.first_nonzero, kSecretsEnd) << "salt or key not wiped";
    }
  }
}

TEST(WipeTest, CloseLeavesNoRecordKeyOrSaltInFreedMemory) {
  // The array never grew, so slots past the ones in use are zero unless a
  // delete left its freed slot unwiped.
  struct Row {
    const char* name;
    std::vector<std::string> deletes;
  };
  const Row rows[] = {
      {"no delete", {}},
      {"delete in the middle", {"e1"}},
      {"delete the last", {"e3"}},
      {"delete every entry", {"e2", "e0", "e3", "e1"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    kess_test::Vault vault = kess_test::vault_with(4);
    ASSERT_NE(vault, nullptr);
    for (const std::string& id : row.deletes) {
      ASSERT_EQ(kess_vault_delete_entry(vault.get(), id.c_str()), KESS_OK);
    }
    kess_vault* handle = vault.release();
    const void* const array = handle->entries;
    const void* const buckets = handle->index.buckets;

    fault::start_checking_frees();
    kess_vault_close(handle);
    fault::Session session = fault::stop();

    EXPECT_EQ(session.freed_count, 3u);
    const fault::FreedBlock* entries = session.find(array);
    ASSERT_NE(entries, nullptr);
    EXPECT_GE(entries->size, KESS_INITIAL_CAPACITY * sizeof(kess_entry));
    EXPECT_EQ(entries->first_nonzero, fault::kClean)
        << "slot " << entries->first_nonzero / sizeof(kess_entry);
    const fault::FreedBlock* index = session.find(buckets);
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(index->first_nonzero, fault::kClean) << "id index not wiped";
    const fault::FreedBlock* block = session.find(handle);
    ASSERT_NE(block, nullptr);
    EXPECT_GE(block->first_nonzero, kSecretsEnd);
  }
}

}  // namespace
