// The compact record: text cut one byte short of each field, zero padding
// and zero extension areas, and results that match the full-record twins.
#include "kessarin.h"

#include <stddef.h>
#include <string.h>

#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fault_inject.h"
#include "test_util.h"

namespace {

namespace fault = kess_test::fault;
using fault::Family;

using kess_test::Array;

using kess_test::kTextFields;
using kess_test::TextField;

// One table of offsets is applied to full and compact records alike, so each text field must have
// the same offset and size in both types.
template <class Record>
const char* field_of(const Record& record, const TextField& field) {
  return reinterpret_cast<const char*>(&record) + field.offset;
}

bool all_zero(const void* p, size_t n) {
  const auto* bytes = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; ++i) {
    if (bytes[i] != 0) {
      return false;
    }
  }
  return true;
}

// memset also clears any padding, so records made here have no indeterminate bytes.
kess_entry_basic zero_basic() {
  kess_entry_basic basic;
  memset(&basic, 0, sizeof basic);
  return basic;
}

// |basic| holds what a conversion of |full| must give: each text up to its
// NUL or to its field size minus one, zeros after it, zero reserved bytes,
// the same times.
void expect_converted(const kess_entry_basic& basic, const kess_entry& full) {
  for (const TextField& field : kTextFields) {
    SCOPED_TRACE(field.name);
    const char* from = field_of(full, field);
    const char* to = field_of(basic, field);
    // The search for the NUL stops one byte before the field's end. A 37-byte id without a NUL
    // gives n = 36, which leaves one byte that must be zero. At least one byte is always left, so
    // the check for zeros also proves the text is terminated.
    const size_t n = strnlen(from, field.size - 1);
    EXPECT_EQ(memcmp(to, from, n), 0);
    EXPECT_TRUE(all_zero(to + n, field.size - n));
  }
  EXPECT_TRUE(all_zero(basic.reserved, sizeof basic.reserved));
  EXPECT_EQ(basic.created, full.created);
  EXPECT_EQ(basic.modified, full.modified);
}

void expect_no_extensions(const kess_entry& entry) {
  EXPECT_TRUE(all_zero(entry.extension_a, sizeof entry.extension_a));
  EXPECT_TRUE(all_zero(entry.extension_b, sizeof entry.extension_b));
}

TEST(CompactRecordTest, FullFieldsAreCutOneByteShort) {
  kess_test::Vault vault = kess_test::make_vault();
  ASSERT_NE(vault, nullptr);
  // Every text field full, no NUL anywhere, not even in the reserved gap.
  kess_entry_basic in;
  memset(&in, 'i', sizeof in);
  // Starts at 1 because entry 0 is the id, which keeps the 'i' from the fill above. The other
  // fields get a letter each, 'b' for index 1 and so on, so text copied from a neighbouring field
  // would not match.
  for (size_t i = 1; i < std::size(kTextFields); ++i) {
    memset(reinterpret_cast<char*>(&in) + kTextFields[i].offset,
           static_cast<int>('a' + i), kTextFields[i].size);
  }
  // A negative time must come back as it went in, with no range check or conversion to unsigned.
  in.created = -5;
  in.modified = 1700000000;
  ASSERT_EQ(kess_vault_add_entry_basic(vault.get(), &in), KESS_OK);

  // The id reached the store as its first 36 bytes.
  const std::string id36(KESS_ID_SIZE - 1, 'i');
  const std::string id37(KESS_ID_SIZE, 'i');
  kess_entry full;
  kess_entry_basic out;
  memset(&out, 0x5A, sizeof out);  // the conversion writes every byte
  // The lookup key is not cut as the stored id was: 37 characters match nothing, while the first
  // 36 find the record.
  EXPECT_EQ(kess_vault_get_entry(vault.get(), id37.c_str(), &full),
            KESS_ERR_NOT_FOUND);
  ASSERT_EQ(kess_vault_get_entry(vault.get(), id36.c_str(), &full), KESS_OK);
  ASSERT_EQ(kess_vault_get_entry_basic(vault.get(), id36.c_str(), &out),
            KESS_OK);
  // The stored full record and the compact one read back are both checked, so a fault in either
  // direction of the conversion can be told apart. Each field keeps size - 1 bytes and ends in a
  // NUL.
  for (const TextField& field : kTextFields) {
    SCOPED_TRACE(field.name);
    const char* want = field_of(in, field);
    EXPECT_EQ(memcmp(field_of(full, field), want, field.size - 1), 0);
    EXPECT_EQ(field_of(full, field)[field.size - 1], '\0');
    EXPECT_EQ(memcmp(field_of(out, field), want, field.size - 1), 0);
    EXPECT_EQ(field_of(out, field)[field.size - 1], '\0');
  }
  expect_no_extensions(full);
  EXPECT_TRUE(all_zero(out.reserved, sizeof out.reserved));
  EXPECT_EQ(full.created, -5);
  EXPECT_EQ(out.created, -5);
  EXPECT_EQ(full.modified, 1700000000);
  EXPECT_EQ(out.modified, 1700000000);
}

TEST(CompactRecordTest, TextPassesIntactWithZeroPadding) {
  kess_test::Vault vault = kess_test::make_vault();
  ASSERT_NE(vault, nullptr);
  // Bytes after each NUL are not part of the text and must not travel.
  kess_entry_basic in;
  // Everything not overwritten below, the reserved bytes included, stays 0xEE, so any stray byte
  // that is copied shows up as nonzero.
  memset(&in, 0xEE, sizeof in);
  // The longest title that fits with its NUL, the limit at which nothing may be cut yet.
  const std::string title(KESS_TITLE_SIZE - 1, 'T');
  // Each length counts the NUL, which ends the text in front of the 0xEE bytes.
  memcpy(in.id, "id", 3);
  memcpy(in.title, title.c_str(), title.size() + 1);
  memcpy(in.username, "bob", 4);
  memcpy(in.password, "hunter2", 8);
  // With an empty text n is 0 in the loop below, so the whole field has to be zeros.
  memcpy(in.notes, "", 1);
  memcpy(in.url, "https://example.org", 20);
  ASSERT_EQ(kess_vault_add_entry_basic(vault.get(), &in), KESS_OK);

  kess_entry full;
  kess_entry_basic out;
  memset(&out, 0x5A, sizeof out);
  ASSERT_EQ(kess_vault_get_entry(vault.get(), "id", &full), KESS_OK);
  ASSERT_EQ(kess_vault_get_entry_basic(vault.get(), "id", &out), KESS_OK);
  EXPECT_EQ(std::string(full.title), title);
  EXPECT_EQ(std::string(out.title), title);
  for (const TextField& field : kTextFields) {
    SCOPED_TRACE(field.name);
    const size_t n = strlen(field_of(in, field));
    EXPECT_EQ(memcmp(field_of(full, field), field_of(in, field), n), 0);
    // The text ends at n and the check runs to the end of the field, so both the NUL and the
    // padding after it are covered.
    EXPECT_TRUE(all_zero(field_of(full, field) + n, field.size - n));
    EXPECT_EQ(memcmp(field_of(out, field), field_of(in, field), n), 0);
    EXPECT_TRUE(all_zero(field_of(out, field) + n, field.size - n));
  }
  expect_no_extensions(full);
  EXPECT_TRUE(all_zero(out.reserved, sizeof out.reserved));
}

TEST(CompactRecordTest, UpdateClearsExtensionAreas) {
  kess_test::Vault vault = kess_test::make_vault();
  ASSERT_NE(vault, nullptr);
  // The random record has nonzero bytes in its extension areas, without which finding them zero
  // after the update would prove nothing.
  kess_entry original = kess_test::random_entry("id", 3);
  ASSERT_EQ(kess_vault_add_entry(vault.get(), &original), KESS_OK);

  kess_entry_basic update = zero_basic();
  memcpy(update.id, "id", 3);
  memcpy(update.title, "new", 4);
  update.created = 11;
  update.modified = 12;
  ASSERT_EQ(kess_vault_update_entry_basic(vault.get(), &update), KESS_OK);

  kess_entry full;
  ASSERT_EQ(kess_vault_get_entry(vault.get(), "id", &full), KESS_OK);
  expect_no_extensions(full);
  // The record is replaced whole: nothing of the original is left.
  kess_entry want;
  // Built from zeros so that the memcmp covers the whole record, including the fields the update
  // left empty.
  memset(&want, 0, sizeof want);
  memcpy(want.id, "id", 3);
  memcpy(want.title, "new", 4);
  want.created = 11;
  want.modified = 12;
  EXPECT_EQ(memcmp(&full, &want, sizeof full), 0);
}

TEST(CompactRecordTest, StatusesOfFullTwinsPassThrough) {
  kess_test::Vault vault = kess_test::make_vault();
  ASSERT_NE(vault, nullptr);
  kess_entry_basic record = zero_basic();
  memcpy(record.id, "id", 3);
  ASSERT_EQ(kess_vault_add_entry_basic(vault.get(), &record), KESS_OK);
  const std::vector<uint8_t> before = kess_test::vault_bytes(vault.get());

  // A new title under the same id: if the refused add overwrote the stored record, the comparison
  // of vault bytes at the end would show it.
  memcpy(record.title, "other", 6);
  EXPECT_EQ(kess_vault_add_entry_basic(vault.get(), &record),
            KESS_ERR_DUPLICATE);
  memcpy(record.id, "unknown", 8);
  EXPECT_EQ(kess_vault_update_entry_basic(vault.get(), &record),
            KESS_ERR_NOT_FOUND);
  kess_entry_basic out;
  // The pattern reveals any write to the output, even of zeros, when the id is not found.
  memset(&out, 0x5A, sizeof out);
  const kess_entry_basic untouched = out;
  EXPECT_EQ(kess_vault_get_entry_basic(vault.get(), "unknown", &out),
            KESS_ERR_NOT_FOUND);
  EXPECT_EQ(memcmp(&out, &untouched, sizeof out), 0);
  // One comparison covers the refused add, the refused update and the failed get, none of which
  // may change the vault.
  EXPECT_EQ(kess_test::vault_bytes(vault.get()), before);
}

TEST(CompactRecordTest, ListAndSearchMatchFullTwins) {
  kess_test::Vault vault = kess_test::make_vault();
  ASSERT_NE(vault, nullptr);
  int sentinel = 0;

  // Full records with arbitrary bytes after every NUL and in the extension
  // areas, some of them with a title that a search finds.
  const char* const titles[] = {"blue sky", "red", "blue sea", "green"};
  for (uint32_t i = 0; i < std::size(titles); ++i) {
    kess_entry entry = kess_test::random_entry("id-" + std::to_string(i), i);
    // Written after the random fill and with its NUL, so the title reads as given while arbitrary
    // bytes remain behind it.
    memcpy(entry.title, titles[i], strlen(titles[i]) + 1);
    ASSERT_EQ(kess_vault_add_entry(vault.get(), &entry), KESS_OK);
  }

  struct Row {
    const char* name;
    const char* query;
    // A null and an empty query both match all four records; "blue" finds "blue sky" and "blue
    // sea".
    size_t want_count;
  };
  const Row rows[] = {
      {"null", nullptr, 4},       {"empty", "", 4},
      {"two matches", "blue", 2}, {"one match", "green", 1},
      {"no match", "purple", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    kess_entry* full = nullptr;
    size_t full_count = 0;
    ASSERT_EQ(kess_vault_search(vault.get(), row.query, &full, &full_count),
              KESS_OK);
    // Ownership is taken before the next ASSERT, which leaves the test at once on failure and
    // would otherwise leak the array.
    Array<kess_entry> owned_full(full);
    // Starts at a non-null address and a count of 999, so a search without matches has to store
    // null and 0 itself to pass.
    kess_entry_basic* basic = reinterpret_cast<kess_entry_basic*>(&sentinel);
    size_t basic_count = 999;
    ASSERT_EQ(
        kess_vault_search_basic(vault.get(), row.query, &basic, &basic_count),
        KESS_OK);
    if (basic_count == 0) {
      EXPECT_EQ(basic, nullptr);
      // The expectation above does not stop the test. If it fails, the pointer may still be the
      // address of sentinel, which must not reach an owner that frees it.
      basic = nullptr;
    }
    Array<kess_entry_basic> owned_basic(basic);
    ASSERT_EQ(full_count, row.want_count);
    // The counts must agree before the loop, which uses one index for both arrays.
    ASSERT_EQ(basic_count, full_count);
    for (size_t i = 0; i < full_count; ++i) {
      SCOPED_TRACE(full[i].id);
      // Comparing at the same index also requires both searches to return their matches in the
      // same order.
      expect_converted(basic[i], full[i]);
    }
  }

  // Listing converts the same records, in slot order.
  kess_entry* full = nullptr;
  size_t full_count = 0;
  ASSERT_EQ(kess_vault_get_entries(vault.get(), &full, &full_count), KESS_OK);
  Array<kess_entry> owned_full(full);
  kess_entry_basic* basic = nullptr;
  size_t basic_count = 0;
  ASSERT_EQ(kess_vault_get_entries_basic(vault.get(), &basic, &basic_count),
            KESS_OK);
  Array<kess_entry_basic> owned_basic(basic);
  // Both counts are checked against the four records added, so two lists that are short by the
  // same amount do not pass as equal.
  ASSERT_EQ(basic_count, 4u);
  ASSERT_EQ(full_count, 4u);
  for (size_t i = 0; i < basic_count; ++i) {
    SCOPED_TRACE(i);
    expect_converted(basic[i], full[i]);
  }
}

TEST(CompactRecordTest, EmptyVaultListsNothing) {
  kess_test::Vault vault = kess_test::make_vault();
  ASSERT_NE(vault, nullptr);
  int sentinel = 0;
  // A non-null start and a count of 999 show that the call writes both outputs even when there is
  // nothing to list.
  kess_entry_basic* basic = reinterpret_cast<kess_entry_basic*>(&sentinel);
  size_t count = 999;
  EXPECT_EQ(kess_vault_get_entries_basic(vault.get(), &basic, &count), KESS_OK);
  EXPECT_EQ(basic, nullptr);
  EXPECT_EQ(count, 0u);
}

// The results of a list or search call, with values that no call stores.
kess_entry_basic* const kNoBasics =
    reinterpret_cast<kess_entry_basic*>(uintptr_t{16});
// Matches neither expected count in the table below, so a count the call failed to write is
// noticed.
constexpr size_t kNoCount = 12345;

// A _basic list converts straight into the compact array, its one
// allocation: no full record is copied out of the vault, so nothing is
// freed on success, and a failure leaves nothing allocated but still gives
// the count.
TEST(CompactRecordFaultTest, FailedListOrSearchLeavesNoResult) {
  kess_test::Vault vault = kess_test::mail_vault();
  ASSERT_NE(vault, nullptr);
  struct Row {
    const char* name;
    const char* query;
    // Chooses the search call; when false the query is not used.
    bool search;
    // Expected on success and on a failed allocation alike, since the number of matches is
    // reported even when the array cannot be made.
    size_t count;
  };
  const Row rows[] = {
      {"get_entries_basic", nullptr, false, 3},
      {"search_basic", "mail", true, 2},
  };
  const std::vector<uint8_t> before = kess_test::vault_bytes(vault.get());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    kess_entry_basic* basics = kNoBasics;
    size_t count = kNoCount;
    unsigned long failures = fault::fail_each(
        fault::failing(Family::kAlloc, 0),
        [&] {
          // Reset within the call because it runs more than once, with and without a fault.
          // Otherwise a result left by one run could pass for that of another.
          basics = kNoBasics;
          count = kNoCount;
          return row.search ? kess_vault_search_basic(vault.get(), row.query,
                                                      &basics, &count)
                            : kess_vault_get_entries_basic(vault.get(), &basics,
                                                           &count);
        },
        [&](kess_status status, const fault::Session& session) {
          EXPECT_EQ(session.dirty_count(), 0u);
          // The run in which no fault was injected must succeed, with the array as its single
          // allocation. The checks after this branch are for the run whose allocation failed.
          if (!session.injected) {
            ASSERT_EQ(status, KESS_OK);
            EXPECT_EQ(count, row.count);
            EXPECT_EQ(session.freed_count, 0u);
            EXPECT_EQ(session.calls_of(Family::kAlloc), 1u);
            // Only a successful run stores an array. After a failure the pointer still holds
            // kNoBasics, which is no allocation and must not be freed.
            free(basics);
            return;
          }
          EXPECT_EQ(status, KESS_ERR_NOMEM);
          EXPECT_EQ(basics, kNoBasics);
          EXPECT_EQ(count, row.count);
          // Whatever was allocated before the failure has to be released again, so the heap ends
          // as it began.
          EXPECT_EQ(session.heap_change, 0);
        });
    // Agrees with the single allocation counted on success: there is one point of failure, and it
    // was exercised.
    EXPECT_EQ(failures, 1u);
    EXPECT_EQ(kess_test::vault_bytes(vault.get()), before);
  }
}

}  // namespace
