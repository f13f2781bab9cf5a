// Entry arrays in mappings of their own: where they start, how they grow in
// the room their mapping holds and past it, what a failed or refused
// mapping leaves, what the kernel is told about them; and the large arrays
// that list hands out.
#include "entry_array.h"

#include "kessarin.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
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

constexpr size_t kHugePage = size_t{2} << 20;

// The smallest capacity that is a mapping of its own.
constexpr size_t kFirstMapped =
    (kess::kMappedArrayBytes + sizeof(kess_entry) - 1) / sizeof(kess_entry);

// The address space of a mapping with room to grow: twice the most entries
// a file holds, in whole huge pages (4 GiB).
constexpr size_t kRoom =
    (2 * KESS_MAX_SAVED_ENTRIES * sizeof(kess_entry) + kHugePage - 1) /
    kHugePage * kHugePage;

// The accessible whole huge pages of a mapped array of |capacity| slots.
constexpr size_t open_length(size_t capacity) {
  return (capacity * sizeof(kess_entry) + kHugePage - 1) / kHugePage *
         kHugePage;
}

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

bool huge_page_aligned(const void* p) {
  return reinterpret_cast<uintptr_t>(p) % kHugePage == 0;
}

// Adds entries numbered from the vault's count until it holds |count|.
void fill_to(kess_vault* vault, size_t count) {
  for (size_t i = vault->entry_count; i < count; ++i) {
    kess_entry entry = kess_test::random_entry(kess_test::numbered("e", i),
                                               static_cast<uint32_t>(i));
    ASSERT_EQ(kess_vault_add_entry(vault, &entry), KESS_OK) << i;
  }
}

// A vault opened from a saved vault of |count| entries: its array has
// exactly |count| slots.
kess_test::Vault opened_with(const kess_test::TempDir& dir, size_t count) {
  const std::string path = dir.file("saved.kess");
  {
    kess_test::Vault saved = kess_test::vault_with(count);
    if (saved == nullptr ||
        kess_vault_save(saved.get(), path.c_str()) != KESS_OK) {
      ADD_FAILURE() << "cannot save a vault of " << count;
      return nullptr;
    }
  }
  kess_vault* opened = nullptr;
  EXPECT_EQ(kess_vault_open("correct horse", path.c_str(), &opened), KESS_OK);
  return kess_test::Vault(opened);
}

// The vault's records followed by |entry|'s bytes.
std::vector<uint8_t> with_added(const std::vector<uint8_t>& bytes,
                                const kess_entry& entry) {
  std::vector<uint8_t> want = bytes;
  const auto* added = reinterpret_cast<const uint8_t*>(&entry);
  want.insert(want.end(), added, added + sizeof entry);
  return want;
}

TEST(EntryArrayTest, SmallArraysStayOnTheHeapLargeOnesAreMappedWithRoom) {
  EXPECT_FALSE(kess::is_mapped_array(KESS_INITIAL_CAPACITY));
  EXPECT_FALSE(kess::is_mapped_array(kFirstMapped - 1));
  EXPECT_TRUE(kess::is_mapped_array(kFirstMapped));
  EXPECT_TRUE(kess::is_mapped_array(SIZE_MAX / sizeof(kess_entry) + 1));
  size_t mapping = 12345;
  EXPECT_EQ(kess::allocate_entry_array(0, &mapping), nullptr);
  EXPECT_EQ(
      kess::allocate_entry_array(SIZE_MAX / sizeof(kess_entry) + 1, &mapping),
      nullptr);
  EXPECT_EQ(mapping, 12345u);

  kess_test::Vault vault = kess_test::make_vault();
  ASSERT_NE(vault, nullptr);
  EXPECT_EQ(vault->entry_mapping, 0u);
  // The heap's blocks of this size live in mappings that glibc made, which
  // carry none of the advice.
  EXPECT_FALSE(has_flag(vm_flags_of(vault->entries), "wf"));
  fill_to(vault.get(), 2 * KESS_INITIAL_CAPACITY + 1);
  ASSERT_EQ(vault->entry_capacity, 4u * KESS_INITIAL_CAPACITY);
  ASSERT_TRUE(kess::is_mapped_array(vault->entry_capacity));
  EXPECT_TRUE(huge_page_aligned(vault->entries));
  EXPECT_EQ(vault->entry_mapping, kRoom);
  const kess_entry* const mapped = vault->entries;
  fill_to(vault.get(), 4 * KESS_INITIAL_CAPACITY + 1);
  ASSERT_EQ(vault->entry_capacity, 8u * KESS_INITIAL_CAPACITY);
  // Grown in place, in the room, with the advice of the whole mapping.
  EXPECT_EQ(vault->entries, mapped);
  EXPECT_EQ(vault->entry_mapping, kRoom);
  const std::string flags = vm_flags_of(vault->entries);
  EXPECT_TRUE(has_flag(flags, "hg")) << flags;
  EXPECT_TRUE(has_flag(flags, "dd")) << flags;
  EXPECT_TRUE(has_flag(flags, "wf")) << flags;
  EXPECT_TRUE(has_flag(flags, "rd") && has_flag(flags, "wr")) << flags;
  // The room past the slots is address space only: not readable.
  const std::string room =
      vm_flags_of(reinterpret_cast<const uint8_t*>(vault->entries) +
                  open_length(vault->entry_capacity));
  EXPECT_FALSE(has_flag(room, "rd")) << room;
  EXPECT_TRUE(has_flag(room, "wf")) << room;
}

// An array opened from a file of 100 entries has 100 slots in a mapping
// with room; the first add opens the next 4 MiB of it (200 slots take 5
// huge pages, 100 take 3): one mprotect, nothing moved, freed or copied.
TEST(EntryArrayTest, FirstAddAfterOpeningGrowsInPlace) {
  kess_test::TempDir dir;
  kess_test::Vault vault = opened_with(dir, 100);
  ASSERT_NE(vault, nullptr);
  ASSERT_EQ(vault->entry_capacity, 100u);
  ASSERT_EQ(vault->entry_mapping, kRoom);
  EXPECT_TRUE(has_flag(vm_flags_of(vault->entries), "wf"));
  const kess_entry* const array = vault->entries;
  const std::vector<uint8_t> before = kess_test::vault_bytes(vault.get());
  const kess_entry entry = kess_test::random_entry("one more", 7);

  fault::start_checking_frees();
  kess_status status = kess_vault_add_entry(vault.get(), &entry);
  fault::Session session = fault::stop();

  ASSERT_EQ(status, KESS_OK);
  EXPECT_EQ(vault->entry_capacity, 200u);
  EXPECT_EQ(vault->entries, array);
  EXPECT_EQ(session.freed_count, 0u);
  EXPECT_EQ(session.calls_of(Family::kAlloc), 1u);
  EXPECT_EQ(session.heap_change, 2 * (2 << 20));
  EXPECT_EQ(session.mapped_change, 0);
  EXPECT_EQ(kess_test::vault_bytes(vault.get()), with_added(before, entry));
}

// A vault whose array went from the heap into a mapping of its exact
// length, its room having been refused by the failure of |call| (1: the
// id index, 2: the room's mmap, 3: its mprotect).
kess_test::Vault grown_without_room(unsigned long call) {
  kess_test::Vault vault = kess_test::vault_with(2 * KESS_INITIAL_CAPACITY);
  if (vault == nullptr) {
    return nullptr;
  }
  const kess_entry entry = kess_test::random_entry("over the heap", 5);
  fault::start(Family::kAlloc, call);
  kess_status status = kess_vault_add_entry(vault.get(), &entry);
  fault::stop();
  EXPECT_EQ(status, KESS_OK);
  EXPECT_EQ(vault->entry_mapping, open_length(vault->entry_capacity));
  return vault;
}

// One allocation of the add that moves the array from the heap into a
// mapping fails in turn. Without the index there is no add; without the
// room's address space, or with its memory refused as a strict commit
// limit refuses it, the array gets a mapping of its exact length, and the
// room is given back. Nothing leaks either way.
TEST(EntryArrayTest, RefusedRoomFallsBackToAnExactMapping) {
  struct Row {
    const char* name;
    unsigned long fail_call;
    kess_status status;
    size_t mapping;  // for 4 x 32 slots: 3 huge pages, or the room
  };
  const Row rows[] = {
      {"id index", 1, KESS_ERR_NOMEM, 0},
      {"room's address space", 2, KESS_OK, open_length(128)},
      {"room's memory", 3, KESS_OK, open_length(128)},
      {"nothing", 4, KESS_OK, kRoom},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    kess_test::Vault vault = kess_test::vault_with(2 * KESS_INITIAL_CAPACITY);
    ASSERT_NE(vault, nullptr);
    const std::vector<uint8_t> bytes = kess_test::vault_bytes(vault.get());
    const kess_entry entry = kess_test::random_entry("new", 11);

    fault::start(fault::failing(Family::kAlloc, row.fail_call));
    kess_status status = kess_vault_add_entry(vault.get(), &entry);
    fault::Session session = fault::stop();

    EXPECT_EQ(session.injected, row.fail_call != 4);
    ASSERT_EQ(status, row.status);
    EXPECT_EQ(vault->entry_mapping, row.mapping);
    EXPECT_EQ(session.mapped_change, static_cast<long long>(row.mapping));
    EXPECT_EQ(session.dirty_count(), 0u);
    if (status != KESS_OK) {
      EXPECT_EQ(session.heap_change, 0);
      EXPECT_EQ(kess_test::vault_bytes(vault.get()), bytes);
      continue;
    }
    EXPECT_EQ(vault->entry_capacity, 4u * KESS_INITIAL_CAPACITY);
    EXPECT_TRUE(huge_page_aligned(vault->entries));
    EXPECT_TRUE(has_flag(vm_flags_of(vault->entries), "wf"));
    EXPECT_EQ(kess_test::vault_bytes(vault.get()), with_added(bytes, entry));
  }
}

// The kernel itself refuses the room: a child process whose address space
// is limited to 512 MiB more than it uses cannot hold 4 GiB, so its vault
// grows into mappings of the exact length, by mremap, and keeps its
// records. (Sanitizers reserve address space of their own and are not
// run with such a limit.)
TEST(EntryArrayTest, AnAddressSpaceLimitGivesMappingsWithoutRoom) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "address space limits do not suit sanitizers";
#else
  pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    FILE* status = fopen("/proc/self/status", "r");
    unsigned long vm_kib = 0;
    char line[256];
    while (status != nullptr && fgets(line, sizeof line, status) != nullptr) {
      if (sscanf(line, "VmSize: %lu kB", &vm_kib) == 1) {
        break;
      }
    }
    if (status == nullptr || vm_kib == 0) {
      _exit(2);
    }
    fclose(status);
    const rlimit limit = {(vm_kib << 10) + (size_t{512} << 20),
                          (vm_kib << 10) + (size_t{512} << 20)};
    if (setrlimit(RLIMIT_AS, &limit) != 0) {
      _exit(3);
    }
    kess_test::Vault vault = kess_test::vault_with(4 * KESS_INITIAL_CAPACITY);
    if (vault == nullptr || vault->entry_mapping != open_length(128)) {
      _exit(4);
    }
    const std::vector<uint8_t> bytes = kess_test::vault_bytes(vault.get());
    const kess_entry entry = kess_test::random_entry("past 128", 9);
    if (kess_vault_add_entry(vault.get(), &entry) != KESS_OK ||
        vault->entry_mapping != open_length(256) ||
        !huge_page_aligned(vault->entries) ||
        kess_test::vault_bytes(vault.get()) != with_added(bytes, entry)) {
      _exit(5);
    }
    _exit(0);
  }
  int wait_status = 0;
  ASSERT_EQ(waitpid(child, &wait_status, 0), child);
  ASSERT_TRUE(WIFEXITED(wait_status));
  EXPECT_EQ(WEXITSTATUS(wait_status), 0);
#endif
}

// Every allocation of an add that grows the array fails in turn, and stays
// failing, as when memory has run out: into a first mapping (from the
// heap), in a mapping's room, created or opened, and by mremap for a
// mapping without room. Each failure leaves the handle as it was, with
// nothing allocated, no address space held and nothing freed.
TEST(EntryArrayTest, FailedGrowthLeavesVaultAsItWas) {
  kess_test::TempDir dir;
  kess_test::Vault heap_full = kess_test::vault_with(2 * KESS_INITIAL_CAPACITY);
  kess_test::Vault room_full = kess_test::vault_with(4 * KESS_INITIAL_CAPACITY);
  kess_test::Vault from_file = opened_with(dir, 100);
  kess_test::Vault exact_full = grown_without_room(2);
  ASSERT_NE(heap_full, nullptr);
  ASSERT_NE(room_full, nullptr);
  ASSERT_NE(from_file, nullptr);
  ASSERT_NE(exact_full, nullptr);
  fill_to(exact_full.get(), 4 * KESS_INITIAL_CAPACITY);

  struct Row {
    const char* name;
    kess_vault* vault;
    unsigned long failures;  // runs that reach a failing allocation
    size_t mapping_after;
  };
  const Row rows[] = {
      // The id index fills with the array in a created vault. Into a
      // mapping: the index, the room's mmap, its mprotect; then the exact
      // mapping's, which fail too.
      {"heap into mapping", heap_full.get(), 3, kRoom},
      {"in the room", room_full.get(), 2, kRoom},
      {"opened, in the room", from_file.get(), 1, kRoom},
      {"without room, by mremap", exact_full.get(), 2, open_length(256)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    kess_vault& vault = *row.vault;
    ASSERT_EQ(vault.entry_count, vault.entry_capacity);
    const std::vector<uint8_t> bytes = kess_test::vault_bytes(&vault);
    const kess_vault before = vault;
    const kess_entry entry = kess_test::random_entry("new", 11);
    fault::Plan plan = fault::failing(Family::kAlloc, 0);
    plan.keep_failing = true;
    unsigned long failures = fault::fail_each(
        plan, [&] { return kess_vault_add_entry(&vault, &entry); },
        [&](kess_status status, const fault::Session& session) {
          if (!session.injected) {
            EXPECT_EQ(status, KESS_OK);
            return;
          }
          EXPECT_EQ(status, KESS_ERR_NOMEM);
          EXPECT_EQ(session.heap_change, 0);
          EXPECT_EQ(session.mapped_change, 0);
          EXPECT_EQ(session.dirty_count(), 0u);
          EXPECT_EQ(vault.entries, before.entries);
          EXPECT_EQ(vault.entry_count, before.entry_count);
          EXPECT_EQ(vault.entry_capacity, before.entry_capacity);
          EXPECT_EQ(vault.entry_mapping, before.entry_mapping);
          EXPECT_EQ(vault.index.buckets, before.index.buckets);
          EXPECT_EQ(kess_test::vault_bytes(&vault), bytes);
        });
    EXPECT_EQ(failures, row.failures);
    EXPECT_EQ(vault.entry_capacity, 2 * before.entry_capacity);
    EXPECT_EQ(vault.entry_mapping, row.mapping_after);
    EXPECT_TRUE(huge_page_aligned(vault.entries));
    EXPECT_EQ(kess_test::vault_bytes(&vault), with_added(bytes, entry));
  }
}

// An array that outgrows its room (a vault in memory may hold more than a
// file) moves by mremap into a mapping of its exact length, and the room
// it leaves is given back. The slots are never touched but two, so the
// 2.6 GB and 5.2 GB arrays cost a few huge pages of memory.
TEST(EntryArrayTest, GrowthPastTheRoomMovesAndGivesTheRoomBack) {
  constexpr size_t kCapacity = 60000;
  constexpr size_t kLarger = 2 * kCapacity;
  ASSERT_LE(open_length(kCapacity), kRoom);
  ASSERT_GT(open_length(kLarger), kRoom);
  size_t mapping = 0;
  kess_entry* entries = kess::allocate_entry_array(kCapacity, &mapping);
  ASSERT_NE(entries, nullptr);
  ASSERT_EQ(mapping, kRoom);
  const kess_entry first = kess_test::random_entry("first", 1);
  const kess_entry last = kess_test::random_entry("last", 2);
  entries[0] = first;

  fault::start(fault::Plan{});
  bool grown =
      kess::grow_entry_array(&entries, &mapping, 1, kCapacity, kLarger);
  fault::Session session = fault::stop();

  ASSERT_TRUE(grown);
  EXPECT_EQ(mapping, open_length(kLarger));
  EXPECT_TRUE(huge_page_aligned(entries));
  EXPECT_EQ(session.calls_of(Family::kAlloc), 1u);  // the mremap
  EXPECT_EQ(session.mapped_change,
            static_cast<long long>(open_length(kLarger)) -
                static_cast<long long>(kRoom));
  EXPECT_EQ(memcmp(&entries[0], &first, sizeof first), 0);
  entries[kLarger - 1] = last;
  EXPECT_EQ(memcmp(&entries[kLarger - 1], &last, sizeof last), 0);
  fault::start(fault::Plan{});
  kess::free_entry_array(entries, mapping, 1);
  session = fault::stop();
  EXPECT_EQ(session.mapped_change, -static_cast<long long>(mapping));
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
  EXPECT_EQ(block->size, open_length(4 * KESS_INITIAL_CAPACITY));
  EXPECT_EQ(block->first_nonzero, fault::kClean);
  EXPECT_EQ(close.dirty_count(), 0u);
  EXPECT_LT(close.heap_change, 0);
  EXPECT_EQ(close.mapped_change, -static_cast<long long>(kRoom));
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

// A list of 4 MiB and more comes in a block of the C allocator that starts
// on a huge-page boundary, as the vault's mapping does, advised for huge
// pages; its one allocation fails cleanly.
TEST(EntryArrayTest, LargeListsAreHugePageAlignedAndFailCleanly) {
  kess_test::Vault vault = kess_test::vault_with(kFirstMapped);
  ASSERT_NE(vault, nullptr);
  const auto* records = reinterpret_cast<const uint8_t*>(vault->entries);
  const std::vector<uint8_t> want(
      records, records + vault->entry_count * sizeof(kess_entry));
  kess_entry* const kNoEntries = reinterpret_cast<kess_entry*>(uintptr_t{8});
  kess_entry* entries = kNoEntries;
  size_t count = 0;
  unsigned long failures = fault::fail_each(
      fault::failing(Family::kAlloc, 0),
      [&] {
        entries = kNoEntries;
        return kess_vault_get_entries(vault.get(), &entries, &count);
      },
      [&](kess_status status, const fault::Session& session) {
        EXPECT_EQ(session.calls_of(Family::kAlloc), 1u);
        EXPECT_EQ(session.freed_count, 0u);
        if (session.injected) {
          EXPECT_EQ(status, KESS_ERR_NOMEM);
          EXPECT_EQ(entries, kNoEntries);
          EXPECT_EQ(session.heap_change, 0);
          return;
        }
        ASSERT_EQ(status, KESS_OK);
        kess_test::Array<kess_entry> owned(entries);
        EXPECT_EQ(count, kFirstMapped);
        EXPECT_TRUE(huge_page_aligned(entries));
        EXPECT_TRUE(has_flag(vm_flags_of(entries), "hg"));
        const auto* got = reinterpret_cast<const uint8_t*>(entries);
        EXPECT_EQ(std::vector<uint8_t>(got, got + want.size()), want);
      });
  EXPECT_EQ(failures, 1u);
}

}  // namespace
