// Entry arrays in mappings of their own: where they start, how they grow,
// what a failed growth leaves, and what the kernel is told about them.
#include "entry_array.h"

#include "kessarin.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fault_inject.h"
#include "test_util.h"
#include "vault.h"

namespace {

namespace fault = kess_test::fault;
using fault::Family;

// The smallest capacity that is a mapping of its own.
constexpr size_t kFirstMapped =
    (kess::kMappedArrayBytes + sizeof(kess_entry) - 1) / sizeof(kess_entry);

// The VmFlags line of the mapping that holds |address|, from
// /proc/self/smaps; empty when there is none.
std::string vm_flags_of(const void* address) {
  FILE* smaps = fopen("/proc/self/smaps", "r");
  if (smaps == nullptr) {
    return "";
  }
  const auto wanted = reinterpret_cast<uintptr_t>(address);
  bool inside = false;
  std::string flags;
  char line[512];
  while (fgets(line, sizeof line, smaps) != nullptr) {
    unsigned long start = 0;
    unsigned long end = 0;
    char dash = 0;
    if (sscanf(line, "%lx%c%lx ", &start, &dash, &end) == 3 && dash == '-') {
      inside = start <= wanted && wanted < end;
    } else if (inside && strncmp(line, "VmFlags:", 8) == 0) {
      flags = line + 8;
      break;
    }
  }
  fclose(smaps);
  return flags;
}

bool has_flag(const std::string& flags, const char* flag) {
  return (" " + flags + " ").find(std::string(" ") + flag + " ") !=
         std::string::npos;
}

// Adds entries numbered from the vault's count until it holds |count|.
void fill_to(kess_vault* vault, size_t count) {
  for (size_t i = vault->entry_count; i < count; ++i) {
    kess_entry entry = kess_test::random_entry(kess_test::numbered("e", i),
                                               static_cast<uint32_t>(i));
    ASSERT_EQ(kess_vault_add_entry(vault, &entry), KESS_OK) << i;
  }
}

TEST(EntryArrayTest, SmallArraysStayOnTheHeapLargeOnesAreMapped) {
  EXPECT_FALSE(kess::is_mapped_array(KESS_INITIAL_CAPACITY));
  EXPECT_FALSE(kess::is_mapped_array(kFirstMapped - 1));
  EXPECT_TRUE(kess::is_mapped_array(kFirstMapped));
  EXPECT_TRUE(kess::is_mapped_array(SIZE_MAX / sizeof(kess_entry) + 1));
  EXPECT_EQ(kess::allocate_entry_array(0), nullptr);
  EXPECT_EQ(kess::allocate_entry_array(SIZE_MAX / sizeof(kess_entry) + 1),
            nullptr);

  kess_test::Vault vault = kess_test::make_vault();
  ASSERT_NE(vault, nullptr);
  // The heap's blocks of this size live in mappings that glibc made, which
  // carry none of the advice.
  EXPECT_FALSE(has_flag(vm_flags_of(vault->entries), "wf"));
  fill_to(vault.get(), 2 * KESS_INITIAL_CAPACITY + 1);
  ASSERT_EQ(vault->entry_capacity, 4u * KESS_INITIAL_CAPACITY);
  ASSERT_TRUE(kess::is_mapped_array(vault->entry_capacity));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(vault->entries) % (2u << 20), 0u);
  fill_to(vault.get(), 4 * KESS_INITIAL_CAPACITY + 1);
  ASSERT_EQ(vault->entry_capacity, 8u * KESS_INITIAL_CAPACITY);
  // The advice travels with the mapping through mremap.
  const std::string flags = vm_flags_of(vault->entries);
  EXPECT_TRUE(has_flag(flags, "hg")) << flags;
  EXPECT_TRUE(has_flag(flags, "dd")) << flags;
  EXPECT_TRUE(has_flag(flags, "wf")) << flags;
}

// An array opened from a file of 100 entries has 100 slots in a mapping;
// the first add moves that mapping's pages into a larger one (200 slots)
// without copying a record: nothing is freed, and the heap grows by the
// new mapping's extra pages alone.
TEST(EntryArrayTest, FirstAddAfterOpeningMovesPagesWithoutACopy) {
  kess_test::TempDir dir;
  const std::string path = dir.file("hundred.kess");
  {
    kess_test::Vault saved = kess_test::vault_with(100);
    ASSERT_NE(saved, nullptr);
    ASSERT_EQ(kess_vault_save(saved.get(), path.c_str()), KESS_OK);
  }
  kess_vault* opened = nullptr;
  ASSERT_EQ(kess_vault_open("correct horse", path.c_str(), &opened), KESS_OK);
  kess_test::Vault vault(opened);
  ASSERT_EQ(vault->entry_capacity, 100u);
  ASSERT_TRUE(kess::is_mapped_array(100));
  EXPECT_TRUE(has_flag(vm_flags_of(vault->entries), "wf"));
  const std::vector<uint8_t> before = kess_test::vault_bytes(vault.get());
  const kess_entry entry = kess_test::random_entry("one more", 7);

  fault::start_checking_frees();
  kess_status status = kess_vault_add_entry(vault.get(), &entry);
  fault::Session session = fault::stop();

  ASSERT_EQ(status, KESS_OK);
  EXPECT_EQ(vault->entry_capacity, 200u);
  EXPECT_EQ(session.freed_count, 0u);
  EXPECT_EQ(session.calls_of(Family::kAlloc), 1u);  // the mremap
  // 100 slots take 3 huge pages (4.36 MB), 200 slots 5 (8.72 MB).
  EXPECT_EQ(session.heap_change, 2 * (2 << 20));
  std::vector<uint8_t> want = before;
  const auto* added = reinterpret_cast<const uint8_t*>(&entry);
  want.insert(want.end(), added, added + sizeof entry);
  EXPECT_EQ(kess_test::vault_bytes(vault.get()), want);
}

// Every allocation of an add that grows the array fails in turn: into a
// first mapping (from the heap) and a mapping grown by mremap, in a created
// vault and in one opened from a file. Each failure leaves the handle as it
// was, with nothing allocated and nothing freed.
TEST(EntryArrayTest, FailedGrowthIntoOrOfAMappingLeavesVaultAsItWas) {
  kess_test::TempDir dir;
  const std::string path = dir.file("hundred.kess");
  kess_test::Vault heap_full = kess_test::vault_with(2 * KESS_INITIAL_CAPACITY);
  kess_test::Vault mapped_full =
      kess_test::vault_with(4 * KESS_INITIAL_CAPACITY);
  ASSERT_NE(heap_full, nullptr);
  ASSERT_NE(mapped_full, nullptr);
  {
    kess_test::Vault saved = kess_test::vault_with(100);
    ASSERT_NE(saved, nullptr);
    ASSERT_EQ(kess_vault_save(saved.get(), path.c_str()), KESS_OK);
  }
  kess_vault* opened = nullptr;
  ASSERT_EQ(kess_vault_open("correct horse", path.c_str(), &opened), KESS_OK);
  kess_test::Vault from_file(opened);

  struct Row {
    const char* name;
    kess_vault* vault;
    unsigned long failures;  // allocations of the growing add
  };
  const Row rows[] = {
      // The index fills with the array in a created vault.
      {"heap into mapping", heap_full.get(), 2},
      {"mapping grown", mapped_full.get(), 2},
      {"opened, mapping grown", from_file.get(), 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    kess_vault& vault = *row.vault;
    ASSERT_EQ(vault.entry_count, vault.entry_capacity);
    const std::vector<uint8_t> bytes = kess_test::vault_bytes(&vault);
    const kess_vault before = vault;
    const kess_entry entry = kess_test::random_entry("new", 11);
    unsigned long failures = fault::fail_each(
        fault::failing(Family::kAlloc, 0),
        [&] { return kess_vault_add_entry(&vault, &entry); },
        [&](kess_status status, const fault::Session& session) {
          if (!session.injected) {
            EXPECT_EQ(status, KESS_OK);
            return;
          }
          EXPECT_EQ(status, KESS_ERR_NOMEM);
          EXPECT_EQ(session.heap_change, 0);
          EXPECT_EQ(session.dirty_count(), 0u);
          EXPECT_EQ(vault.entries, before.entries);
          EXPECT_EQ(vault.entry_count, before.entry_count);
          EXPECT_EQ(vault.entry_capacity, before.entry_capacity);
          EXPECT_EQ(vault.index.buckets, before.index.buckets);
          EXPECT_EQ(kess_test::vault_bytes(&vault), bytes);
        });
    EXPECT_EQ(failures, row.failures);
    EXPECT_EQ(vault.entry_capacity, 2 * before.entry_capacity);
    std::vector<uint8_t> want = bytes;
    const auto* added = reinterpret_cast<const uint8_t*>(&entry);
    want.insert(want.end(), added, added + sizeof entry);
    EXPECT_EQ(kess_test::vault_bytes(&vault), want);
  }
}

// Close wipes the records of a mapped array before it unmaps it, and a
// growth out of the heap wipes the heap block it leaves.
TEST(EntryArrayTest, MappedArraysAreWipedBeforeTheyAreReleased) {
  kess_test::Vault vault = kess_test::vault_with(2 * KESS_INITIAL_CAPACITY);
  ASSERT_NE(vault, nullptr);
  const void* const heap_array = vault->entries;
  const kess_entry entry = kess_test::random_entry("into the mapping", 3);
  fault::start_checking_frees();
  ASSERT_EQ(kess_vault_add_entry(vault.get(), &entry), KESS_OK);
  fault::Session growth = fault::stop();
  const fault::FreedBlock* old_block = growth.find(heap_array);
  ASSERT_NE(old_block, nullptr);
  EXPECT_EQ(old_block->first_nonzero, fault::kClean);

  const void* const mapped = vault->entries;
  ASSERT_TRUE(kess::is_mapped_array(vault->entry_capacity));
  fault::start_checking_frees();
  kess_vault_close(vault.release());
  fault::Session close = fault::stop();
  const fault::FreedBlock* block = close.find(mapped);
  ASSERT_NE(block, nullptr);
  EXPECT_GE(block->size, 4 * KESS_INITIAL_CAPACITY * sizeof(kess_entry));
  EXPECT_EQ(block->first_nonzero, fault::kClean);
  EXPECT_EQ(close.dirty_count(), 0u);
  EXPECT_LT(close.heap_change, 0);
}

// A forked child inherits the mapping as zero pages, not the records.
TEST(EntryArrayTest, AForkedChildSeesNoRecordsOfAMappedArray) {
  kess_test::Vault vault = kess_test::vault_with(kFirstMapped);
  ASSERT_NE(vault, nullptr);
  ASSERT_TRUE(kess::is_mapped_array(vault->entry_capacity));
  ASSERT_NE(vault->entries[0].id[0], '\0');
  const auto* bytes = reinterpret_cast<const unsigned char*>(vault->entries);
  const size_t size = vault->entry_count * sizeof(kess_entry);
  pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    for (size_t i = 0; i < size; ++i) {
      if (bytes[i] != 0) {
        _exit(1);
      }
    }
    _exit(0);
  }
  int wait_status = 0;
  ASSERT_EQ(waitpid(child, &wait_status, 0), child);
  ASSERT_TRUE(WIFEXITED(wait_status));
  EXPECT_EQ(WEXITSTATUS(wait_status), 0);
  // The parent's records are untouched.
  EXPECT_NE(vault->entries[0].id[0], '\0');
}

}  // namespace
