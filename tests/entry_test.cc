// The full record: its binding layout, whole-record copies that carry the
// extension areas byte for byte, and reads of id, title, username and url
// that stay inside their fields when a caller leaves no NUL there.
#include "kessarin.h"

#include <errno.h>
#include <stddef.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_util.h"

// The layout is fixed by the binary interface and by every vault file.
static_assert(sizeof(kess_entry) == 43608);
static_assert(alignof(kess_entry) == 8);
static_assert(offsetof(kess_entry, id) == 0 && sizeof(kess_entry::id) == 37);
static_assert(offsetof(kess_entry, title) == 37 &&
              sizeof(kess_entry::title) == 256);
static_assert(offsetof(kess_entry, username) == 293 &&
              sizeof(kess_entry::username) == 256);
static_assert(offsetof(kess_entry, password) == 549 &&
              sizeof(kess_entry::password) == 1024);
static_assert(offsetof(kess_entry, notes) == 1573 &&
              sizeof(kess_entry::notes) == 4096);
static_assert(offsetof(kess_entry, url) == 5669 &&
              sizeof(kess_entry::url) == 1024);
static_assert(offsetof(kess_entry, extension_a) == 6693 &&
              sizeof(kess_entry::extension_a) == 2059);
static_assert(offsetof(kess_entry, created) == 8752 &&
              sizeof(kess_entry::created) == 8);
static_assert(offsetof(kess_entry, modified) == 8760 &&
              sizeof(kess_entry::modified) == 8);
static_assert(offsetof(kess_entry, extension_b) == 8768 &&
              sizeof(kess_entry::extension_b) == 34840);

static_assert(sizeof(kess_entry_basic) == 6712);
static_assert(alignof(kess_entry_basic) == 8);
static_assert(offsetof(kess_entry_basic, id) == 0 &&
              sizeof(kess_entry_basic::id) == 37);
static_assert(offsetof(kess_entry_basic, title) == 37 &&
              sizeof(kess_entry_basic::title) == 256);
static_assert(offsetof(kess_entry_basic, username) == 293 &&
              sizeof(kess_entry_basic::username) == 256);
static_assert(offsetof(kess_entry_basic, password) == 549 &&
              sizeof(kess_entry_basic::password) == 1024);
static_assert(offsetof(kess_entry_basic, notes) == 1573 &&
              sizeof(kess_entry_basic::notes) == 4096);
static_assert(offsetof(kess_entry_basic, url) == 5669 &&
              sizeof(kess_entry_basic::url) == 1024);
static_assert(offsetof(kess_entry_basic, reserved) == 6693 &&
              sizeof(kess_entry_basic::reserved) == 3);
static_assert(offsetof(kess_entry_basic, created) == 6696 &&
              sizeof(kess_entry_basic::created) == 8);
static_assert(offsetof(kess_entry_basic, modified) == 6704 &&
              sizeof(kess_entry_basic::modified) == 8);

namespace {

using kess_test::Array;

bool same_record(const kess_entry& a, const kess_entry& b) {
  return memcmp(&a, &b, sizeof a) == 0;
}

// Checks that get, list and search each give back exactly |want|, in order,
// byte for byte.
void expect_stored(const kess_vault* vault, const std::vector<kess_entry>& want,
                   const char* query) {
  for (const kess_entry& record : want) {
    kess_entry got;
    ASSERT_EQ(kess_vault_get_entry(vault, record.id, &got), KESS_OK);
    EXPECT_TRUE(same_record(got, record)) << "get " << record.id;
  }
  kess_entry* listed = nullptr;
  size_t listed_count = 0;
  ASSERT_EQ(kess_vault_get_entries(vault, &listed, &listed_count), KESS_OK);
  Array<kess_entry> owned_list(listed);
  kess_entry* found = nullptr;
  size_t found_count = 0;
  ASSERT_EQ(kess_vault_search(vault, query, &found, &found_count), KESS_OK);
  Array<kess_entry> owned_found(found);
  ASSERT_EQ(listed_count, want.size());
  ASSERT_EQ(found_count, want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_TRUE(same_record(listed[i], want[i])) << "list slot " << i;
    EXPECT_TRUE(same_record(found[i], want[i])) << "search slot " << i;
  }
}

// A random record whose title starts with |word|, so that a search finds it.
kess_entry searchable_entry(const std::string& id, uint32_t seed,
                            const char* word) {
  kess_entry entry = kess_test::random_entry(id, seed);
  memcpy(entry.title, word, strlen(word));
  return entry;
}

TEST(EntryTest, WholeRecordsTravelByteForByte) {
  kess_test::Vault vault = kess_test::make_vault();
  ASSERT_NE(vault, nullptr);
  std::vector<kess_entry> stored;
  for (uint32_t i = 0; i < 3; ++i) {
    stored.push_back(searchable_entry("id-" + std::to_string(i), i, "needle"));
    ASSERT_EQ(kess_vault_add_entry(vault.get(), &stored.back()), KESS_OK);
  }
  expect_stored(vault.get(), stored, "needle");

  stored[1] = searchable_entry("id-1", 99, "needle");
  ASSERT_EQ(kess_vault_update_entry(vault.get(), &stored[1]), KESS_OK);
  expect_stored(vault.get(), stored, "needle");

  // The delete moves the last record into the freed slot, whole.
  ASSERT_EQ(kess_vault_delete_entry(vault.get(), "id-0"), KESS_OK);
  stored = {stored[2], stored[1]};
  expect_stored(vault.get(), stored, "needle");
}

TEST(EntryTest, IdFillingItsFieldIsComparedAsAll37Bytes) {
  kess_test::Vault vault = kess_test::make_vault();
  ASSERT_NE(vault, nullptr);
  const std::string id37(KESS_ID_SIZE, 'k');
  const std::string id36(KESS_ID_SIZE - 1, 'k');
  // The title right after the id would run into an unbounded read.
  kess_entry full = kess_test::make_entry("", "T");
  memset(full.id, 'k', sizeof full.id);
  ASSERT_EQ(kess_vault_add_entry(vault.get(), &full), KESS_OK);

  kess_entry got;
  ASSERT_EQ(kess_vault_get_entry(vault.get(), id37.c_str(), &got), KESS_OK);
  EXPECT_TRUE(same_record(got, full));
  EXPECT_EQ(kess_vault_get_entry(vault.get(), id36.c_str(), &got),
            KESS_ERR_NOT_FOUND);
  EXPECT_EQ(kess_vault_delete_entry(vault.get(), id36.c_str()),
            KESS_ERR_NOT_FOUND);

  // The 36-byte prefix is a different id, and the full one is still found.
  kess_entry prefix = kess_test::make_entry(id36, "P");
  ASSERT_EQ(kess_vault_add_entry(vault.get(), &prefix), KESS_OK);
  EXPECT_EQ(kess_vault_add_entry(vault.get(), &full), KESS_ERR_DUPLICATE);
  kess_test::fill_field(full.title, "U");
  ASSERT_EQ(kess_vault_update_entry(vault.get(), &full), KESS_OK);
  ASSERT_EQ(kess_vault_get_entry(vault.get(), id37.c_str(), &got), KESS_OK);
  EXPECT_TRUE(same_record(got, full));
  ASSERT_EQ(kess_vault_get_entry(vault.get(), id36.c_str(), &got), KESS_OK);
  EXPECT_TRUE(same_record(got, prefix));

  ASSERT_EQ(kess_vault_delete_entry(vault.get(), id37.c_str()), KESS_OK);
  EXPECT_EQ(kess_test::ids_in(vault.get()), std::vector<std::string>{id36});
}

TEST(EntryTest, SearchStaysInsideFieldsWithoutNul) {
  kess_test::Vault vault = kess_test::make_vault();
  ASSERT_NE(vault, nullptr);
  for (const kess_test::TextField& row : kess_test::kTextFields) {
    if (!row.searched) {
      continue;
    }
    SCOPED_TRACE(row.name);
    // The field is full, ends in "yz" and has no NUL; the byte after it,
    // in the next field, is 'Q'.
    kess_entry entry = kess_test::make_entry(row.name);
    auto* bytes = reinterpret_cast<char*>(&entry);
    memset(bytes + row.offset, 'a', row.size);
    memcpy(bytes + row.offset + row.size - 2, "yz", 2);
    bytes[row.offset + row.size] = 'Q';
    ASSERT_EQ(kess_vault_add_entry(vault.get(), &entry), KESS_OK);

    kess_entry* found = nullptr;
    size_t count = 0;
    ASSERT_EQ(kess_vault_search(vault.get(), "ayz", &found, &count), KESS_OK);
    Array<kess_entry> owned(found);
    ASSERT_EQ(count, 1u);
    EXPECT_TRUE(same_record(found[0], entry));

    kess_entry* across = nullptr;
    EXPECT_EQ(kess_vault_search(vault.get(), "yzQ", &across, &count), KESS_OK);
    Array<kess_entry> owned_across(across);
    EXPECT_EQ(across, nullptr);
    EXPECT_EQ(count, 0u);
    ASSERT_EQ(kess_vault_delete_entry(vault.get(), row.name), KESS_OK);
  }
}

// An id argument of 37 bytes with no NUL, the last of them just before a
// page that may not be read: every operation that takes an id reads no
// byte past the 37, and takes them as the id of a full id field. The calls
// run in a child, so that a read past the end fails the test as a crash of
// the child only.
TEST(EntryTest, IdArgumentIsReadNoFurtherThanItsField) {
  kess_test::Vault vault = kess_test::make_vault();
  ASSERT_NE(vault, nullptr);
  kess_entry full = kess_test::make_entry("", "full id field");
  memset(full.id, 'k', sizeof full.id);
  ASSERT_EQ(kess_vault_add_entry(vault.get(), &full), KESS_OK);

  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* pages = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(pages, MAP_FAILED);
  char* guard = static_cast<char*>(pages) + page;
  ASSERT_EQ(mprotect(guard, page, PROT_NONE), 0);
  char* id = guard - KESS_ID_SIZE;
  memset(id, 'k', KESS_ID_SIZE);

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    kess_entry got;
    kess_entry_basic basic;
    int failed = 0;
    failed |= kess_vault_get_entry(vault.get(), id, &got) != KESS_OK ||
              memcmp(&got, &full, sizeof got) != 0;
    failed |= kess_vault_get_entry_basic(vault.get(), id, &basic) != KESS_OK ||
              strcmp(basic.title, "full id field") != 0;
    failed |= kess_vault_delete_entry(vault.get(), id) != KESS_OK;
    failed |= kess_vault_get_entry(vault.get(), id, &got) != KESS_ERR_NOT_FOUND;
    _exit(failed ? 1 : 0);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  munmap(pages, 2 * page);
  EXPECT_FALSE(WIFSIGNALED(status))
      << "the child died of signal " << WTERMSIG(status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
