// The entry store: slot order, identity, search, empty results and growth.
#include "store.h"

#include "kessarin.h"

#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fault_inject.h"
#include "test_util.h"
#include "vault.h"

namespace {

namespace fault = kess_test::fault;
using fault::Family;

using kess_test::Array;
using Ids = std::vector<std::string>;

// One vault for the whole suite; every test starts from it emptied.
class StoreTest : public testing::Test {
 protected:
  // release() takes the vault out of its owning pointer, so TearDownTestSuite has to close it by
  // hand.
  static void SetUpTestSuite() { vault_ = kess_test::make_vault().release(); }
  static void TearDownTestSuite() {
    kess_vault_close(vault_);
    vault_ = nullptr;
  }
  // Empties the shared vault through the public delete call. The ids are collected before the
  // first delete, because a delete moves the last entry into the freed slot: walking the slots of
  // A, B, C, D while deleting would remove A, go on to slot 1 and miss D, now in slot 0.
  void SetUp() override {
    ASSERT_NE(vault_, nullptr);
    for (const std::string& id : kess_test::ids_in(vault_)) {
      ASSERT_EQ(kess_vault_delete_entry(vault_, id.c_str()), KESS_OK);
    }
  }

  // ASSERT_EQ needs a function that returns void, and its failure leaves this helper, not the test
  // that called it.
  void add(const kess_entry& entry) {
    ASSERT_EQ(kess_vault_add_entry(vault_, &entry), KESS_OK) << entry.id;
  }
  void add_ids(const Ids& ids) {
    for (const std::string& id : ids) {
      add(kess_test::make_entry(id, "title of " + id));
    }
  }
  // The ids found by a search, checking that no match gives a null array.
  Ids search(const char* query) {
    // Both results start with values that an empty search must overwrite, so the null check below
    // cannot pass merely because the call left the pointer alone. The address is just a marker,
    // not an entry.
    kess_entry* found = reinterpret_cast<kess_entry*>(&sentinel_);
    size_t count = 999;
    EXPECT_EQ(kess_vault_search(vault_, query, &found, &count), KESS_OK);
    if (count == 0) {
      EXPECT_EQ(found, nullptr);
      return {};
    }
    // The returned ids are built before this owner is destroyed at the end of the function.
    Array<kess_entry> owned(found);
    return kess_test::ids_of(found, count);
  }

  // Static because gtest makes a new fixture object for each test, while the vault has to outlive
  // them.
  static kess_vault* vault_;
  static int sentinel_;
};

kess_vault* StoreTest::vault_ = nullptr;
int StoreTest::sentinel_ = 0;

// The wanted orders follow from one rule: the last entry fills the hole and the others stay put.
// For "two in turn", deleting B from A, B, C, D gives A, D, C, and deleting A then moves C to the
// front, which leaves C, D.
TEST_F(StoreTest, DeleteMovesLastIntoHole) {
  struct Row {
    const char* name;
    Ids deletes;
    Ids want;
  };
  const Row rows[] = {
      {"middle", {"B"}, {"A", "D", "C"}},
      {"last", {"D"}, {"A", "B", "C"}},
      {"first", {"A"}, {"D", "B", "C"}},
      {"two in turn", {"B", "A"}, {"C", "D"}},
      {"all", {"C", "A", "D", "B"}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // gtest runs SetUp once per test, not once per row. Without this call the second row would
    // start with A, D, C still stored, and adding A again would be refused as a duplicate.
    SetUp();
    add_ids({"A", "B", "C", "D"});
    for (const std::string& id : row.deletes) {
      ASSERT_EQ(kess_vault_delete_entry(vault_, id.c_str()), KESS_OK) << id;
    }
    EXPECT_EQ(kess_test::ids_in(vault_), row.want);
    EXPECT_EQ(vault_->entry_count, row.want.size());
  }
}

TEST_F(StoreTest, DuplicateIdIsRefusedWithVaultUnchanged) {
  add_ids({"A", "B"});
  // A snapshot of the stored records catches a twin that was partly written over B as well as one
  // that was appended, which the status alone would not show.
  const std::vector<uint8_t> before = kess_test::vault_bytes(vault_);
  // Same id, every other byte different.
  kess_entry twin = kess_test::random_entry("B", 7);
  EXPECT_EQ(kess_vault_add_entry(vault_, &twin), KESS_ERR_DUPLICATE);
  EXPECT_EQ(kess_test::vault_bytes(vault_), before);
}

TEST_F(StoreTest, UpdateKeepsSlotAndNeverInserts) {
  add_ids({"A", "B", "C"});
  kess_entry unknown = kess_test::make_entry("Z", "new");
  const std::vector<uint8_t> before = kess_test::vault_bytes(vault_);
  // An update with an unknown id must fail rather than add the entry, so the bytes are compared as
  // well as the status.
  EXPECT_EQ(kess_vault_update_entry(vault_, &unknown), KESS_ERR_NOT_FOUND);
  EXPECT_EQ(kess_test::vault_bytes(vault_), before);

  kess_entry replacement = kess_test::make_entry("B", "replaced");
  ASSERT_EQ(kess_vault_update_entry(vault_, &replacement), KESS_OK);
  // The parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(kess_test::ids_in(vault_), (Ids{"A", "B", "C"}));
  // The other titles are "title of A" and "title of C", so finding B alone shows that the new
  // record was stored under its own id.
  EXPECT_EQ(search("replaced"), Ids{"B"});
}

TEST_F(StoreTest, IdsAreCaseSensitive) {
  add_ids({"abc", "ABC"});
  kess_entry out;
  // A pattern other than zero also exposes a failed lookup that clears its output instead of
  // leaving it alone.
  memset(&out, 0x5A, sizeof out);
  const kess_entry untouched = out;
  // "Abc" differs from both stored ids by case alone, so a lookup that ignored case would return
  // one of them.
  EXPECT_EQ(kess_vault_get_entry(vault_, "Abc", &out), KESS_ERR_NOT_FOUND);
  EXPECT_EQ(memcmp(&out, &untouched, sizeof out), 0);
  ASSERT_EQ(kess_vault_delete_entry(vault_, "abc"), KESS_OK);
  EXPECT_EQ(kess_test::ids_in(vault_), Ids{"ABC"});
}

TEST_F(StoreTest, SearchLooksOnlyInTitleUsernameUrl) {
  struct Record {
    const char* id;
    const char* title;
    const char* username;
    const char* url;
    const char* password;
    const char* notes;
  };
  // The words are placed so that each query can match in known fields only. "mail" is in the title
  // and the url of id-A and in the username of id-C, while "secretword", "private" and "uniqueid"
  // occur just in a password, a note and an id, which a search must not look at.
  const Record records[] = {
      {"id-A", "mail box", "alice", "https://mail.example", "pw", "n"},
      {"id-B", "Bank", "bob", "https://bank.example", "secretword", "private"},
      {"id-C", "Forum", "carol.mail", "", "pw", "n"},
      {"uniqueid", "Shop", "dave", "", "pw", "n"},
  };
  for (const Record& r : records) {
    kess_entry entry = kess_test::make_entry(r.id, r.title, r.username, r.url);
    kess_test::fill_field(entry.password, r.password);
    kess_test::fill_field(entry.notes, r.notes);
    add(entry);
  }
  struct Row {
    const char* name;
    const char* query;
    Ids want;
  };
  // Case counts: "bANK" matches neither the title "Bank" nor "bank" in the url. "mail box!" is one
  // character longer than the title it begins like, so it must not match on the shared part.
  const Row rows[] = {
      {"title", "Forum", {"id-C"}},
      {"username", "bob", {"id-B"}},
      {"url", "bank.", {"id-B"}},
      {"two fields of one record give it once", "mail", {"id-A", "id-C"}},
      {"slot order", ".example", {"id-A", "id-B"}},
      {"last slot", "dave", {"uniqueid"}},
      {"title case differs", "bANK", {}},
      {"capital first letter", "Mail", {}},
      {"password only", "secretword", {}},
      {"notes only", "private", {}},
      {"id only", "uniqueid", {}},
      {"longer than the text", "mail box!", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(search(row.query), row.want);
  }
}

TEST_F(StoreTest, NullAndEmptyQueryListEverything) {
  for (uint32_t i = 0; i < 3; ++i) {
    add(kess_test::random_entry("id-" + std::to_string(i), i));
  }
  const std::vector<uint8_t> all = kess_test::vault_bytes(vault_);
  ASSERT_EQ(all.size(), 3 * sizeof(kess_entry));
  // The cast gives both list elements the type const char*; a bare nullptr next to a string
  // literal would leave the list without a single element type.
  for (const char* query : {static_cast<const char*>(nullptr), ""}) {
    SCOPED_TRACE(query == nullptr ? "null" : "empty");
    kess_entry* found = nullptr;
    size_t count = 0;
    ASSERT_EQ(kess_vault_search(vault_, query, &found, &count), KESS_OK);
    // Owned before the count is asserted, since a failing ASSERT_EQ returns at once.
    Array<kess_entry> owned(found);
    ASSERT_EQ(count, 3u);
    // Compares whole records, so this covers slot order and the fields that a search does not look
    // at, such as the password.
    EXPECT_EQ(memcmp(found, all.data(), all.size()), 0);
  }
}

TEST_F(StoreTest, DeleteOfOnlyEntryLeavesEmptyVault) {
  add_ids({"only"});
  ASSERT_EQ(kess_vault_delete_entry(vault_, "only"), KESS_OK);
  EXPECT_EQ(vault_->entry_count, 0u);
  // Deleting the same id again must report that it is gone, also when the vault has no entries
  // left.
  EXPECT_EQ(kess_vault_delete_entry(vault_, "only"), KESS_ERR_NOT_FOUND);

  // Markers again: an empty list has to write null and 0 itself.
  kess_entry* listed = reinterpret_cast<kess_entry*>(&sentinel_);
  size_t count = 999;
  EXPECT_EQ(kess_vault_get_entries(vault_, &listed, &count), KESS_OK);
  EXPECT_EQ(listed, nullptr);
  EXPECT_EQ(count, 0u);
  // A search of the empty vault, with or without a query, finds nothing.
  EXPECT_EQ(search("only"), Ids{});
  EXPECT_EQ(search(nullptr), Ids{});
}

TEST_F(StoreTest, FullVaultDoublesAndKeepsRecords) {
  // Uses its own vault, because the shared one keeps the capacity that earlier tests grew it to,
  // and the steps below start from 32.
  kess_test::Vault vault = kess_test::make_vault();
  ASSERT_NE(vault, nullptr);
  std::vector<kess_entry> added;
  for (uint32_t i = 1; i <= 129; ++i) {
    added.push_back(kess_test::random_entry("id-" + std::to_string(i), i));
    ASSERT_EQ(kess_vault_add_entry(vault.get(), &added.back()), KESS_OK);
    // The capacity doubles on the add that finds the array full, not on the one that fills it: add
    // 32 still gives 32, add 33 gives 64, add 65 gives 128 and add 129 gives 256.
    const size_t want = i <= 32 ? 32 : i <= 64 ? 64 : i <= 128 ? 128 : 256;
    ASSERT_EQ(vault->entry_capacity, want) << "after add " << i;
  }
  const std::vector<uint8_t> stored = kess_test::vault_bytes(vault.get());
  ASSERT_EQ(stored.size(), added.size() * sizeof(kess_entry));
  EXPECT_EQ(memcmp(stored.data(), added.data(), stored.size()), 0);

  // The array never shrinks.
  for (const kess_entry& entry : added) {
    ASSERT_EQ(kess_vault_delete_entry(vault.get(), entry.id), KESS_OK);
  }
  EXPECT_EQ(vault->entry_capacity, 256u);
}

TEST(StoreFaultTest, FailedGrowthLeavesVaultAsItWas) {
  // Filled to its capacity, so the next add cannot succeed without a larger array.
  kess_test::Vault vault = kess_test::vault_with(KESS_INITIAL_CAPACITY);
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
         kess_test::fill_field(entry.id, id);
         return kess_vault_add_entry_basic(v, &entry);
       }},
  };
  const std::vector<std::string> ids = kess_test::ids_in(vault.get());
  const std::vector<uint8_t> bytes = kess_test::vault_bytes(vault.get());
  // Kept to show that the vault still uses the same array after a failed add, not a copy with
  // equal content.
  const kess_entry* const array = vault->entries;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Makes the first allocation after this point fail. The window holds just the add, so
    // allocations made by the checks are neither counted nor refused.
    fault::start(fault::failing(Family::kAlloc, 1));
    kess_status status = row.add(vault.get(), "new");
    fault::Session session = fault::stop();

    // Shows that the planned failure was really reached; otherwise the error could have come from
    // somewhere else.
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
  kess_test::Vault created = kess_test::vault_with(KESS_INITIAL_CAPACITY);
  ASSERT_NE(created, nullptr);
  {
    kess_test::Vault three = kess_test::vault_with(3);
    ASSERT_NE(three, nullptr);
    ASSERT_EQ(kess_vault_save(three.get(), path.c_str()), KESS_OK);
  }
  kess_vault* opened = nullptr;
  ASSERT_EQ(kess_vault_open("correct horse", path.c_str(), &opened), KESS_OK);
  kess_test::Vault from_file(opened);
  // Five more entries make eight. The array grows from 3 to 6 to 12 slots on the way, and eight
  // entries fill half of the 16 buckets, so the ninth has a free slot but needs a larger index.
  for (uint32_t i = 3; i < 8; ++i) {
    kess_entry entry = kess_test::random_entry(kess_test::numbered("e", i), i);
    ASSERT_EQ(kess_vault_add_entry(from_file.get(), &entry), KESS_OK);
  }
  ASSERT_EQ(from_file->entry_capacity, 12u);

  struct Row {
    const char* name;
    kess_vault* vault;
    unsigned long failures;  // allocations of the growing add
    size_t capacity_after;
  };
  // The first vault goes from 32 entries to 33 and needs a new array and a new index, so there are
  // two allocations to fail. The second has room in its array and fails on one.
  const Row rows[] = {
      {"array and index", created.get(), 2, 2 * KESS_INITIAL_CAPACITY},
      {"index alone", from_file.get(), 1, 12},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    kess_vault& vault = *row.vault;
    const std::vector<std::string> ids = kess_test::ids_in(&vault);
    const std::vector<uint8_t> bytes = kess_test::vault_bytes(&vault);
    // A shallow copy, used for comparison alone. Once an add has succeeded its pointers may be
    // stale, and just the old bucket count is read from then on.
    const kess_vault before = vault;
    // These two lines check the starting point: the index holds the present entries and has no
    // room for one more.
    ASSERT_TRUE(kess::index_fits(vault.index, vault.entry_count));
    ASSERT_FALSE(kess::index_fits(vault.index, vault.entry_count + 1));
    const kess_entry entry = kess_test::random_entry("new", 11);
    unsigned long failures = fault::fail_each(
        fault::failing(Family::kAlloc, 0),
        [&] { return kess_vault_add_entry(&vault, &entry); },
        [&](kess_status status, const fault::Session& session) {
          // The run in which nothing was refused is the add that goes through. It changes the
          // vault, so the comparisons below do not apply to it.
          if (!session.injected) {
            EXPECT_EQ(status, KESS_OK);
            return;
          }
          EXPECT_EQ(status, KESS_ERR_NOMEM);
          // When the second allocation of the first row fails, the block from the first one has to
          // be given back for this to be zero.
          EXPECT_EQ(session.heap_change, 0);
          EXPECT_EQ(vault.entries, before.entries);
          EXPECT_EQ(vault.entry_count, before.entry_count);
          EXPECT_EQ(vault.entry_capacity, before.entry_capacity);
          EXPECT_EQ(vault.index.buckets, before.index.buckets);
          EXPECT_EQ(vault.index.bucket_count, before.index.bucket_count);
          EXPECT_EQ(kess_test::vault_bytes(&vault), bytes);
          expect_each_found_in_place(vault);
          // The refused id must not be left behind in the index, where it would point to a slot
          // that was never filled.
          EXPECT_EQ(kess::find_slot(vault, kess::id_text("new")),
                    kess::kNoSlot);
        });
    EXPECT_EQ(failures, row.failures);
    std::vector<std::string> want = ids;
    want.push_back("new");
    EXPECT_EQ(kess_test::ids_in(&vault), want);
    EXPECT_EQ(vault.entry_capacity, row.capacity_after);
    // 64 buckets become 128 in the first row, and 16 become 32 in the second.
    EXPECT_EQ(vault.index.bucket_count, 2 * before.index.bucket_count);
    expect_each_found_in_place(vault);
  }
}

// The results of a list or search call, with values that no call stores.
kess_entry* const kNoEntries = reinterpret_cast<kess_entry*>(uintptr_t{8});
constexpr size_t kNoCount = 12345;

TEST(StoreFaultTest, FailedListOrSearchLeavesNoResult) {
  kess_test::Vault vault = kess_test::mail_vault();
  ASSERT_NE(vault, nullptr);
  struct Row {
    const char* name;
    const char* query;
    bool search;
    size_t count;
  };
  const Row rows[] = {
      {"get_entries", nullptr, false, 3},
      {"search", "mail", true, 2},
      {"search without text", nullptr, true, 3},
  };
  const std::vector<uint8_t> before = kess_test::vault_bytes(vault.get());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    kess_entry* entries = kNoEntries;
    size_t count = kNoCount;
    unsigned long failures = fault::fail_each(
        fault::failing(Family::kAlloc, 0),
        [&] {
          // Reset before each run, so the check sees what this call wrote and not what an earlier
          // one left.
          entries = kNoEntries;
          count = kNoCount;
          return row.search
                     ? kess_vault_search(vault.get(), row.query, &entries,
                                         &count)
                     : kess_vault_get_entries(vault.get(), &entries, &count);
        },
        [&](kess_status status, const fault::Session& session) {
          // Holds for success too: neither call may use a temporary block that it frees again.
          EXPECT_EQ(session.freed_count, 0u);
          if (!session.injected) {
            ASSERT_EQ(status, KESS_OK);
            EXPECT_EQ(count, row.count);
            // The array belongs to the caller and came from malloc, so it is released with free.
            free(entries);
            return;
          }
          EXPECT_EQ(status, KESS_ERR_NOMEM);
          // A failure differs from an empty result: no match stores null and 0, while a failed
          // call leaves the caller's variables as they were.
          EXPECT_EQ(entries, kNoEntries);
          EXPECT_EQ(count, kNoCount);
          EXPECT_EQ(session.heap_change, 0);
        });
    EXPECT_EQ(failures, 1u);
    EXPECT_EQ(kess_test::vault_bytes(vault.get()), before);
    EXPECT_EQ(vault->entry_capacity, size_t{KESS_INITIAL_CAPACITY});
  }
}

TEST(WipeTest, GrowthWipesOldArray) {
  kess_test::Vault vault = kess_test::vault_with(KESS_INITIAL_CAPACITY);
  ASSERT_NE(vault, nullptr);
  // Both addresses are taken before the add, which frees the blocks. Afterwards they serve only as
  // keys for session.find.
  const void* const old_array = vault->entries;
  const void* const old_buckets = vault->index.buckets;
  kess_entry entry = kess_test::random_entry("one more", 7);

  // Started after the setup, so the session records what the add frees and nothing from before.
  fault::start_checking_frees();
  kess_status status = kess_vault_add_entry(vault.get(), &entry);
  fault::Session session = fault::stop();

  ASSERT_EQ(status, KESS_OK);
  EXPECT_EQ(vault->entry_capacity, 2u * KESS_INITIAL_CAPACITY);
  // The id index, full at half its buckets, grew with the array.
  EXPECT_EQ(session.freed_count, 2u);
  const fault::FreedBlock* block = session.find(old_array);
  ASSERT_NE(block, nullptr);
  // The recorded size is what the allocator really handed out, which can be more than was asked
  // for.
  EXPECT_GE(block->size, KESS_INITIAL_CAPACITY * sizeof(kess_entry));
  // kClean means that no nonzero byte was found when the block was freed.
  EXPECT_EQ(block->first_nonzero, fault::kClean);
  const fault::FreedBlock* index = session.find(old_buckets);
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->first_nonzero, fault::kClean);
}

}  // namespace
