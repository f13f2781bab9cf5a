// Failure paths. Each allocation, random draw, key derivation and cipher step
// that an operation makes fails in turn (support/fault_inject.h): the
// operation reports the failure with its status, stores no result, leaves
// the handle as it was, leaves nothing allocated, and wipes what it frees.
#include "kessarin.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include "fault_inject.h"
#include "store.h"
#include "test_util.h"
#include "vault.h"

namespace {

namespace fault = kess_test::fault;
using fault::Family;

// Salt and key open the handle, so a handle block whose first non-zero byte
// lies at or after kSecretsEnd holds neither.
static_assert(offsetof(kess_vault, salt) == 0);
static_assert(offsetof(kess_vault, key) == kess::kSaltSize);
constexpr size_t kSecretsEnd = kess::kSaltSize + kess::kKeySize;

// Keeps the compiler from dropping an allocation whose result looks unused.
void escape(void* p) { asm volatile("" : : "r"(p) : "memory"); }

fault::Plan failing(Family family, unsigned long call) {
  fault::Plan plan;
  plan.family = family;
  plan.fail_call = call;
  plan.check_frees = true;
  return plan;
}

// Runs |call| with call 1, 2, ... of the plan's family failing, until a run
// makes fewer calls than that. |check| sees the status and session of every
// run, the last one, with nothing failed, included. Returns how many runs
// had a failure.
template <class Call, class Check>
unsigned long fail_each(fault::Plan plan, Call call, Check check) {
  unsigned long failures = 0;
  for (plan.fail_call = 1; plan.fail_call <= 1000; ++plan.fail_call) {
    SCOPED_TRACE("call " + std::to_string(plan.fail_call));
    fault::start(plan);
    kess_status status = call();
    fault::Session session = fault::stop();
    check(status, session);
    if (!session.injected) {
      return failures;
    }
    ++failures;
  }
  ADD_FAILURE() << "a failure was injected at every call";
  return failures;
}

// A created vault holding |count| records with every byte set, ids "e0",
// "e1", ...
kess_test::Vault vault_with(size_t count) {
  kess_test::Vault vault = kess_test::make_vault();
  for (size_t i = 0; vault != nullptr && i < count; ++i) {
    kess_entry entry = kess_test::random_entry("e" + std::to_string(i),
                                               static_cast<uint32_t>(i));
    EXPECT_EQ(kess_vault_add_entry(vault.get(), &entry), KESS_OK);
  }
  return vault;
}

TEST(FaultInjectTest, FailsOnlyTheChosenCallAndReadsFreedBlocks) {
  static const char kSecret[] = "hunter2";
  fault::Plan plan = failing(Family::kAlloc, 2);
  plan.secrets[0] = kSecret;
  fault::start(plan);
  auto* first = static_cast<unsigned char*>(malloc(17));
  void* second = calloc(4, 4);
  auto* third = static_cast<unsigned char*>(malloc(40));
  unsigned char bytes[8];
  int rand_ok = RAND_bytes(bytes, sizeof bytes);
  escape(second);
  if (first != nullptr && third != nullptr) {
    memset(first, 0, 17);
    memset(third, 0, 40);
    memcpy(third + 5, kSecret, sizeof kSecret - 1);
    escape(first);
    escape(third);
  }
  free(first);
  free(third);
  fault::Session session = fault::stop();

  EXPECT_TRUE(session.injected);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(second, nullptr);
  EXPECT_NE(third, nullptr);
  EXPECT_EQ(rand_ok, 1);
  EXPECT_EQ(session.calls_of(Family::kAlloc), 3u);
  EXPECT_EQ(session.calls_of(Family::kRand), 1u);
  EXPECT_EQ(session.heap_change, 0);
  ASSERT_EQ(session.freed_count, 2u);
  // A zeroed block reads as zero to its usable end, slack included.
  EXPECT_EQ(session.freed[0].first_nonzero, fault::kClean);
  EXPECT_FALSE(session.freed[0].holds_secret);
  EXPECT_EQ(session.freed[1].first_nonzero, 5u);
  EXPECT_TRUE(session.freed[1].holds_secret);
  EXPECT_EQ(session.dirty_count(), 1u);
}

TEST(FaultInjectTest, CountsHeapPeak) {
  fault::reset_heap_peak();
  const fault::HeapUse before = fault::heap_use();
  void* block = malloc(1 << 20);
  escape(block);
  free(block);
  const fault::HeapUse after = fault::heap_use();
  EXPECT_GE(after.peak - before.live, 1 << 20);
  EXPECT_EQ(after.live, before.live);
}

TEST(FrameFaultTest, InitReportsFailedSeeding) {
  fault::start(Family::kRand, 1);
  kess_status status = kess_crypto_init();
  fault::Session session = fault::stop();
  EXPECT_TRUE(session.injected);
  EXPECT_EQ(status, KESS_ERR_CRYPTO);
  EXPECT_EQ(kess_crypto_init(), KESS_OK);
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
    fault::start(failing(row.family, row.call));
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

TEST(StoreFaultTest, FailedGrowthLeavesVaultAsItWas) {
  kess_test::Vault vault = vault_with(KESS_INITIAL_CAPACITY);
  ASSERT_NE(vault, nullptr);
  using AddCall = kess_status (*)(kess_vault*, const char* id);
  const struct {
    const char* name;
    AddCall add;
  } rows[] = {
      {"full record",
       [](kess_vault* v, const char* id) {
         kess_entry entry = kess_test::make_entry(id, "new");
         return kess_vault_add_entry(v, &entry);
       }},
      {"basic record",
       [](kess_vault* v, const char* id) {
         kess_entry_basic entry = {};
         kess_test::set_text(entry.id, id);
         return kess_vault_add_entry_basic(v, &entry);
       }},
  };
  const std::vector<std::string> ids = kess_test::ids_in(vault.get());
  const std::vector<uint8_t> bytes = kess_test::vault_bytes(vault.get());
  const kess_entry* const array = vault->entries;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fault::start(failing(Family::kAlloc, 1));
    kess_status status = row.add(vault.get(), "new");
    fault::Session session = fault::stop();

    EXPECT_TRUE(session.injected);
    EXPECT_EQ(status, KESS_ERR_NOMEM);
    EXPECT_EQ(session.heap_change, 0);
    EXPECT_EQ(session.freed_count, 0u);  // the old array stays
    EXPECT_EQ(vault->entries, array);
    EXPECT_EQ(vault->entry_count, size_t{KESS_INITIAL_CAPACITY});
    EXPECT_EQ(vault->entry_capacity, size_t{KESS_INITIAL_CAPACITY});
    EXPECT_EQ(kess_test::ids_in(vault.get()), ids);
    EXPECT_EQ(kess_test::vault_bytes(vault.get()), bytes);
  }
  // With memory again, the same add goes through.
  ASSERT_EQ(rows[0].add(vault.get(), "new"), KESS_OK);
  std::vector<std::string> want = ids;
  want.push_back("new");
  EXPECT_EQ(kess_test::ids_in(vault.get()), want);
  EXPECT_EQ(vault->entry_capacity, 2u * KESS_INITIAL_CAPACITY);
}

// Every entry of |vault|, whose ids are distinct, is found at its own slot.
void expect_each_found_in_place(const kess_vault& vault) {
  for (size_t i = 0; i < vault.entry_count; ++i) {
    EXPECT_EQ(kess::find_slot(vault, kess::field_text(vault.entries[i].id)), i)
        << vault.entries[i].id;
  }
}

// The id index grows, at most half full, before the add changes anything:
// with the array in a new vault, whose 32 slots and 64 buckets fill
// together, and alone in a vault opened from a file of three entries, whose
// 12 slots (3, 6, 12) outlast its 16 buckets.
TEST(StoreFaultTest, FailedIndexGrowthLeavesVaultAsItWas) {
  kess_test::TempDir dir;
  const std::string path = dir.file("three.kess");
  kess_test::Vault created = vault_with(KESS_INITIAL_CAPACITY);
  ASSERT_NE(created, nullptr);
  {
    kess_test::Vault three = vault_with(3);
    ASSERT_NE(three, nullptr);
    ASSERT_EQ(kess_vault_save(three.get(), path.c_str()), KESS_OK);
  }
  kess_vault* opened = nullptr;
  ASSERT_EQ(kess_vault_open("correct horse", path.c_str(), &opened), KESS_OK);
  kess_test::Vault from_file(opened);
  for (uint32_t i = 3; i < 8; ++i) {
    kess_entry entry = kess_test::random_entry("e" + std::to_string(i), i);
    ASSERT_EQ(kess_vault_add_entry(from_file.get(), &entry), KESS_OK);
  }
  ASSERT_EQ(from_file->entry_capacity, 12u);

  struct Row {
    const char* name;
    kess_vault* vault;
    unsigned long failures;  // allocations of the growing add
    size_t capacity_after;
  };
  const Row rows[] = {
      {"array and index", created.get(), 2, 2 * KESS_INITIAL_CAPACITY},
      {"index alone", from_file.get(), 1, 12},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    kess_vault& vault = *row.vault;
    const std::vector<std::string> ids = kess_test::ids_in(&vault);
    const std::vector<uint8_t> bytes = kess_test::vault_bytes(&vault);
    const kess_vault before = vault;
    ASSERT_TRUE(kess::index_fits(vault.index, vault.entry_count));
    ASSERT_FALSE(kess::index_fits(vault.index, vault.entry_count + 1));
    const kess_entry entry = kess_test::random_entry("new", 11);
    unsigned long failures = fail_each(
        failing(Family::kAlloc, 0),
        [&] { return kess_vault_add_entry(&vault, &entry); },
        [&](kess_status status, const fault::Session& session) {
          if (!session.injected) {
            EXPECT_EQ(status, KESS_OK);
            return;
          }
          EXPECT_EQ(status, KESS_ERR_NOMEM);
          EXPECT_EQ(session.heap_change, 0);
          EXPECT_EQ(vault.entries, before.entries);
          EXPECT_EQ(vault.entry_count, before.entry_count);
          EXPECT_EQ(vault.entry_capacity, before.entry_capacity);
          EXPECT_EQ(vault.index.buckets, before.index.buckets);
          EXPECT_EQ(vault.index.bucket_count, before.index.bucket_count);
          EXPECT_EQ(kess_test::vault_bytes(&vault), bytes);
          expect_each_found_in_place(vault);
          EXPECT_EQ(kess::find_slot(vault, kess::id_text("new")),
                    kess::kNoSlot);
        });
    EXPECT_EQ(failures, row.failures);
    std::vector<std::string> want = ids;
    want.push_back("new");
    EXPECT_EQ(kess_test::ids_in(&vault), want);
    EXPECT_EQ(vault.entry_capacity, row.capacity_after);
    EXPECT_EQ(vault.index.bucket_count, 2 * before.index.bucket_count);
    expect_each_found_in_place(vault);
  }
}

// The results of a list or search call, with values that no call stores.
struct Outputs {
  kess_entry* entries;
  kess_entry_basic* basics;
  size_t count;
};
kess_entry* const kNoEntries = reinterpret_cast<kess_entry*>(uintptr_t{8});
kess_entry_basic* const kNoBasics =
    reinterpret_cast<kess_entry_basic*>(uintptr_t{16});
constexpr size_t kNoCount = 12345;

class ListFaultTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* const titles[] = {"mail box", "Bank", "Forum"};
    const char* const usernames[] = {"alice", "bob.mail", "carol"};
    vault_ = kess_test::make_vault().release();
    ASSERT_NE(vault_, nullptr);
    for (uint32_t i = 0; i < 3; ++i) {
      kess_entry entry =
          kess_test::random_entry("id-" + std::to_string(i), 100 + i);
      kess_test::set_text(entry.title, titles[i]);
      kess_test::set_text(entry.username, usernames[i]);
      kess_test::set_text(entry.url, "");
      ASSERT_EQ(kess_vault_add_entry(vault_, &entry), KESS_OK);
    }
  }
  static void TearDownTestSuite() {
    kess_vault_close(vault_);
    vault_ = nullptr;
  }

  static kess_vault* vault_;
};

kess_vault* ListFaultTest::vault_ = nullptr;

TEST_F(ListFaultTest, EveryAllocationFailureLeavesNoResult) {
  using ListCall = kess_status (*)(const kess_vault*, Outputs&);
  struct Row {
    const char* name;
    ListCall call;
    bool basic;
    size_t count;
  };
  const Row rows[] = {
      {"get_entries",
       [](const kess_vault* v, Outputs& o) {
         return kess_vault_get_entries(v, &o.entries, &o.count);
       },
       false, 3},
      {"search",
       [](const kess_vault* v, Outputs& o) {
         return kess_vault_search(v, "mail", &o.entries, &o.count);
       },
       false, 2},
      {"search without text",
       [](const kess_vault* v, Outputs& o) {
         return kess_vault_search(v, nullptr, &o.entries, &o.count);
       },
       false, 3},
      {"get_entries_basic",
       [](const kess_vault* v, Outputs& o) {
         return kess_vault_get_entries_basic(v, &o.basics, &o.count);
       },
       true, 3},
      {"search_basic",
       [](const kess_vault* v, Outputs& o) {
         return kess_vault_search_basic(v, "mail", &o.basics, &o.count);
       },
       true, 2},
  };
  const std::vector<uint8_t> before = kess_test::vault_bytes(vault_);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Outputs out{};
    unsigned long failures = fail_each(
        failing(Family::kAlloc, 0),
        [&] {
          out = Outputs{kNoEntries, kNoBasics, kNoCount};
          return row.call(vault_, out);
        },
        [&](kess_status status, const fault::Session& session) {
          // The only block these calls free is the temporary full-record
          // array of a _basic call, wiped first, on failure and on success.
          EXPECT_EQ(session.dirty_count(), 0u);
          if (!session.injected) {
            ASSERT_EQ(status, KESS_OK);
            EXPECT_EQ(out.count, row.count);
            EXPECT_EQ(session.freed_count, row.basic ? 1u : 0u);
            free(row.basic ? static_cast<void*>(out.basics)
                           : static_cast<void*>(out.entries));
            return;
          }
          EXPECT_EQ(status, KESS_ERR_NOMEM);
          EXPECT_EQ(out.entries, kNoEntries);
          EXPECT_EQ(out.basics, kNoBasics);
          if (row.basic) {
            // The count may have arrived from the full-record call.
            EXPECT_TRUE(out.count == kNoCount || out.count == row.count)
                << out.count;
          } else {
            EXPECT_EQ(out.count, kNoCount);
          }
          EXPECT_EQ(session.heap_change, 0);
        });
    // A _basic call holds the full and the basic array at once.
    EXPECT_GE(failures, row.basic ? 2u : 1u);
    EXPECT_EQ(kess_test::vault_bytes(vault_), before);
    EXPECT_EQ(vault_->entry_capacity, size_t{KESS_INITIAL_CAPACITY});
  }
}

TEST(GeneratorFaultTest, PasswordReportsEveryFailedDraw) {
  char buffer[32];
  unsigned long failures = fail_each(
      failing(Family::kRand, 0),
      [&] {
        return kess_generate_password(16, true, true, true, true, buffer,
                                      sizeof buffer);
      },
      [](kess_status status, const fault::Session& session) {
        EXPECT_EQ(status, session.injected ? KESS_ERR_CRYPTO : KESS_OK);
      });
  EXPECT_GE(failures, 16u);  // at least one draw per character
}

TEST(GeneratorFaultTest, UuidIsNilWhenRandomGeneratorFails) {
  char id[KESS_ID_SIZE];
  memset(id, 'x', sizeof id);
  fault::start(Family::kRand, 1);
  kess_generate_uuid(id);
  fault::Session session = fault::stop();
  EXPECT_TRUE(session.injected);
  EXPECT_STREQ(id, "00000000-0000-0000-0000-000000000000");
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
    kess_test::Vault vault = vault_with(4);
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

TEST(WipeTest, GrowthWipesOldArray) {
  kess_test::Vault vault = vault_with(KESS_INITIAL_CAPACITY);
  ASSERT_NE(vault, nullptr);
  const void* const old_array = vault->entries;
  const void* const old_buckets = vault->index.buckets;
  kess_entry entry = kess_test::random_entry("one more", 7);

  fault::start_checking_frees();
  kess_status status = kess_vault_add_entry(vault.get(), &entry);
  fault::Session session = fault::stop();

  ASSERT_EQ(status, KESS_OK);
  EXPECT_EQ(vault->entry_capacity, 2u * KESS_INITIAL_CAPACITY);
  // The id index, full at half its buckets, grew with the array.
  EXPECT_EQ(session.freed_count, 2u);
  const fault::FreedBlock* block = session.find(old_array);
  ASSERT_NE(block, nullptr);
  EXPECT_GE(block->size, KESS_INITIAL_CAPACITY * sizeof(kess_entry));
  EXPECT_EQ(block->first_nonzero, fault::kClean);
  const fault::FreedBlock* index = session.find(old_buckets);
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->first_nonzero, fault::kClean);
}

// ---- Vault file -----------------------------------------------------------

constexpr char kPassword[] = "correct horse";
// Plaintext that no block freed by save or open may still hold.
constexpr char kPasswordMarker[] = "password-marker-5f3a";
constexpr char kNotesMarker[] = "notes-marker-9c1e";
constexpr char kExtensionMarker[] = "extension-marker-77d0";

size_t open_fds() { return kess_test::list_dir("/proc/self/fd").size(); }

class VaultFileFaultTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new kess_test::TempDir;
    vault_ = kess_test::make_vault(kPassword).release();
    ASSERT_NE(vault_, nullptr);
    for (uint32_t i = 0; i < 2; ++i) {
      kess_entry entry =
          kess_test::random_entry("f" + std::to_string(i), 200 + i);
      kess_test::set_text(entry.password, kPasswordMarker);
      kess_test::set_text(entry.notes, kNotesMarker);
      memcpy(entry.extension_b + sizeof entry.extension_b -
                 sizeof kExtensionMarker,
             kExtensionMarker, sizeof kExtensionMarker);
      ASSERT_EQ(kess_vault_add_entry(vault_, &entry), KESS_OK);
    }
    source_ = new std::string(dir_->file("source.kess"));
    ASSERT_EQ(kess_vault_save(vault_, source_->c_str()), KESS_OK);
    source_bytes_ = new std::vector<uint8_t>(kess_test::read_file(*source_));
  }
  static void TearDownTestSuite() {
    kess_vault_close(vault_);
    vault_ = nullptr;
    delete source_bytes_;
    delete source_;
    delete dir_;
  }

  // Fails calls of |family| in turn, and checks every freed block for the
  // vault's key (which open derives again from the same salt) and for the
  // plaintext markers.
  static fault::Plan plan(Family family) {
    fault::Plan plan = failing(family, 0);
    plan.secrets = {std::string_view(reinterpret_cast<const char*>(vault_->key),
                                     sizeof vault_->key),
                    kPasswordMarker, kNotesMarker, kExtensionMarker};
    return plan;
  }

  static kess_test::TempDir* dir_;
  static kess_vault* vault_;
  static std::string* source_;
  static std::vector<uint8_t>* source_bytes_;
};

kess_test::TempDir* VaultFileFaultTest::dir_ = nullptr;
kess_vault* VaultFileFaultTest::vault_ = nullptr;
std::string* VaultFileFaultTest::source_ = nullptr;
std::vector<uint8_t>* VaultFileFaultTest::source_bytes_ = nullptr;

struct FileRow {
  const char* name;
  Family family;
  kess_status want;
  unsigned long min_failures;
};

TEST_F(VaultFileFaultTest, FailedSaveLeavesPreviousFileAlone) {
  // The cipher steps: context, init, IV length, init with key and IV,
  // update, final, tag.
  const FileRow rows[] = {
      {"allocation", Family::kAlloc, KESS_ERR_NOMEM, 1},
      {"random IV", Family::kRand, KESS_ERR_CRYPTO, 1},
      {"cipher step", Family::kCipher, KESS_ERR_CRYPTO, 7},
  };
  for (bool existing : {true, false}) {
    for (const FileRow& row : rows) {
      SCOPED_TRACE(std::string(row.name) +
                   (existing ? ", over a file" : ", new file"));
      kess_test::TempDir dir;
      const std::string path = dir.file("vault.kess");
      if (existing) {
        kess_test::write_file(path, *source_bytes_);
      }
      const size_t fds = open_fds();
      unsigned long failures = fail_each(
          plan(row.family),
          [&] { return kess_vault_save(vault_, path.c_str()); },
          [&](kess_status status, const fault::Session& session) {
            EXPECT_EQ(session.secret_count(), 0u);
            EXPECT_EQ(session.heap_change, 0);
            EXPECT_EQ(open_fds(), fds);
            if (!session.injected) {
              EXPECT_EQ(status, KESS_OK);
              return;
            }
            EXPECT_EQ(status, row.want);
            if (existing) {
              EXPECT_EQ(kess_test::read_file(path), *source_bytes_);
              EXPECT_EQ(kess_test::list_dir(dir.path()),
                        std::vector<std::string>{"vault.kess"});
            } else {
              EXPECT_EQ(kess_test::list_dir(dir.path()),
                        std::vector<std::string>{});
            }
          });
      EXPECT_GE(failures, row.min_failures);
    }
  }
}

TEST_F(VaultFileFaultTest, FailedOpenGivesNoHandleAndWipesWhatItFrees) {
  // The cipher steps: context, init, IV length, init with key and IV,
  // update, expected tag, final.
  const FileRow rows[] = {
      // The handle, its entry array and, once the records are accepted,
      // its id index.
      {"allocation", Family::kAlloc, KESS_ERR_NOMEM, 3},
      {"key derivation", Family::kKdf, KESS_ERR_CRYPTO, 1},
      {"cipher step", Family::kCipher, KESS_ERR_CRYPTO, 7},
  };
  const std::vector<std::string> ids = kess_test::ids_in(vault_);
  kess_vault unused{};
  kess_vault* const untouched = &unused;
  for (const FileRow& row : rows) {
    SCOPED_TRACE(row.name);
    const size_t fds = open_fds();
    kess_vault* out = untouched;
    unsigned long failures = fail_each(
        plan(row.family),
        [&] {
          out = untouched;
          return kess_vault_open(kPassword, source_->c_str(), &out);
        },
        [&](kess_status status, const fault::Session& session) {
          // Decrypted records and the key are wiped before their memory is
          // released, whether the open fails or not.
          EXPECT_EQ(session.secret_count(), 0u);
          EXPECT_EQ(open_fds(), fds);
          if (!session.injected) {
            ASSERT_EQ(status, KESS_OK);
            ASSERT_NE(out, untouched);
            EXPECT_EQ(kess_test::ids_in(out), ids);
            kess_vault_close(out);
            return;
          }
          EXPECT_EQ(status, row.want);
          EXPECT_EQ(out, untouched);
          EXPECT_EQ(session.heap_change, 0);
        });
    EXPECT_GE(failures, row.min_failures);
  }
}

}  // namespace
