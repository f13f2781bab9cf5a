// The entry store: slot order, identity, search, empty results and growth.
#include "kessarin.h"

#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_util.h"
#include "vault.h"

namespace {

using kess_test::Array;
using Ids = std::vector<std::string>;

// One vault for the whole suite; every test starts from it emptied.
class StoreTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { vault_ = kess_test::make_vault().release(); }
  static void TearDownTestSuite() {
    kess_vault_close(vault_);
    vault_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(vault_, nullptr);
    for (const std::string& id : kess_test::ids_in(vault_)) {
      ASSERT_EQ(kess_vault_delete_entry(vault_, id.c_str()), KESS_OK);
    }
  }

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
    kess_entry* found = reinterpret_cast<kess_entry*>(&sentinel_);
    size_t count = 999;
    EXPECT_EQ(kess_vault_search(vault_, query, &found, &count), KESS_OK);
    if (count == 0) {
      EXPECT_EQ(found, nullptr);
      return {};
    }
    Array<kess_entry> owned(found);
    return kess_test::ids_of(found, count);
  }

  static kess_vault* vault_;
  static int sentinel_;
};

kess_vault* StoreTest::vault_ = nullptr;
int StoreTest::sentinel_ = 0;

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
  EXPECT_EQ(kess_vault_update_entry(vault_, &unknown), KESS_ERR_NOT_FOUND);
  EXPECT_EQ(kess_test::vault_bytes(vault_), before);

  kess_entry replacement = kess_test::make_entry("B", "replaced");
  ASSERT_EQ(kess_vault_update_entry(vault_, &replacement), KESS_OK);
  EXPECT_EQ(kess_test::ids_in(vault_), (Ids{"A", "B", "C"}));
  EXPECT_EQ(search("replaced"), Ids{"B"});
}

TEST_F(StoreTest, IdsAreCaseSensitive) {
  add_ids({"abc", "ABC"});
  kess_entry out;
  memset(&out, 0x5A, sizeof out);
  const kess_entry untouched = out;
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
  const Record records[] = {
      {"id-A", "mail box", "alice", "https://mail.example", "pw", "n"},
      {"id-B", "Bank", "bob", "https://bank.example", "secretword", "private"},
      {"id-C", "Forum", "carol.mail", "", "pw", "n"},
      {"uniqueid", "Shop", "dave", "", "pw", "n"},
  };
  for (const Record& r : records) {
    kess_entry entry = kess_test::make_entry(r.id, r.title, r.username, r.url);
    kess_test::set_text(entry.password, r.password);
    kess_test::set_text(entry.notes, r.notes);
    add(entry);
  }
  struct Row {
    const char* name;
    const char* query;
    Ids want;
  };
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
  for (const char* query : {static_cast<const char*>(nullptr), ""}) {
    SCOPED_TRACE(query == nullptr ? "null" : "empty");
    kess_entry* found = nullptr;
    size_t count = 0;
    ASSERT_EQ(kess_vault_search(vault_, query, &found, &count), KESS_OK);
    Array<kess_entry> owned(found);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(memcmp(found, all.data(), all.size()), 0);
  }
}

TEST_F(StoreTest, DeleteOfOnlyEntryLeavesEmptyVault) {
  add_ids({"only"});
  ASSERT_EQ(kess_vault_delete_entry(vault_, "only"), KESS_OK);
  EXPECT_EQ(vault_->entry_count, 0u);
  EXPECT_EQ(kess_vault_delete_entry(vault_, "only"), KESS_ERR_NOT_FOUND);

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
  kess_test::Vault vault = kess_test::make_vault();
  ASSERT_NE(vault, nullptr);
  std::vector<kess_entry> added;
  for (uint32_t i = 1; i <= 129; ++i) {
    added.push_back(kess_test::random_entry("id-" + std::to_string(i), i));
    ASSERT_EQ(kess_vault_add_entry(vault.get(), &added.back()), KESS_OK);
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

}  // namespace
