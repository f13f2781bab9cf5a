// The id index against the scan it replaces: the store must give exactly
// what a scan of the slots in order gives, the first of repeated ids
// included.
#include "id_index.h"

#include "kessarin.h"

#include <stdint.h>
#include <string.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "store.h"
#include "test_util.h"
#include "vault.h"

namespace {

using kess_test::Array;

constexpr char kPassword[] = "correct horse";

std::string_view id_of(const kess_entry& entry) {
  return {entry.id, strnlen(entry.id, KESS_ID_SIZE)};
}

bool same_record(const kess_entry& a, const kess_entry& b) {
  return memcmp(&a, &b, sizeof a) == 0;
}

// A record whose bytes, extension areas included, differ with |seed|. Its
// id field holds |id|, cut to the field's 37 bytes and so without a NUL when
// it is that long, with non-zero bytes after the NUL, which are no part of
// the id. The searched fields hold words that the searches below look for.
kess_entry record(const std::string& id, uint32_t seed) {
  static const kess_entry base = kess_test::random_entry("", 12345);
  static const char* const kWords[] = {"mail",  "Mail", "bank",
                                       "forum", "shop", "mailbox"};
  kess_entry entry = base;
  std::mt19937 rng(seed);
  for (char& c : entry.id) {
    c = static_cast<char>(rng() | 1);
  }
  size_t size = id.size() < KESS_ID_SIZE ? id.size() : KESS_ID_SIZE;
  memcpy(entry.id, id.data(), size);
  if (size < KESS_ID_SIZE) {
    entry.id[size] = '\0';
  }
  kess_test::fill_field(entry.title, std::string("title ") + kWords[rng() % 6]);
  kess_test::fill_field(entry.username, kWords[rng() % 6]);
  kess_test::fill_field(entry.url, std::string("https://") + kWords[rng() % 6]);
  for (unsigned char* field :
       {reinterpret_cast<unsigned char*>(entry.password),
        reinterpret_cast<unsigned char*>(entry.notes),
        reinterpret_cast<unsigned char*>(entry.extension_a),
        reinterpret_cast<unsigned char*>(entry.extension_b) +
            sizeof entry.extension_b - sizeof seed}) {
    memcpy(field, &seed, sizeof seed);
  }
  entry.modified = seed;
  return entry;
}

// The store as a plain list of records, with the lookup that the index
// replaces: a scan from the first slot that stops at the first equal id.
class ScanModel {
 public:
  explicit ScanModel(std::vector<kess_entry> slots)
      : slots_(std::move(slots)) {}

  // An id argument is read no further than the field: one longer than 37
  // bytes stands for its first 37.
  size_t find(std::string_view id) const {
    id = id.substr(0, KESS_ID_SIZE);
    for (size_t i = 0; i < slots_.size(); ++i) {
      if (id_of(slots_[i]) == id) {
        return i;
      }
    }
    return kess::kNoSlot;
  }

  kess_status add(const kess_entry& entry) {
    if (find(id_of(entry)) != kess::kNoSlot) {
      return KESS_ERR_DUPLICATE;
    }
    slots_.push_back(entry);
    return KESS_OK;
  }

  kess_status update(const kess_entry& entry) {
    size_t slot = find(id_of(entry));
    if (slot == kess::kNoSlot) {
      return KESS_ERR_NOT_FOUND;
    }
    slots_[slot] = entry;
    return KESS_OK;
  }

  kess_status remove(std::string_view id) {
    size_t slot = find(id);
    if (slot == kess::kNoSlot) {
      return KESS_ERR_NOT_FOUND;
    }
    slots_[slot] = slots_.back();
    slots_.pop_back();
    return KESS_OK;
  }

  // The records that a search finds, in slot order.
  std::vector<const kess_entry*> search(const char* query) const {
    std::vector<const kess_entry*> found;
    for (const kess_entry& entry : slots_) {
      if (query == nullptr || *query == '\0' ||
          text(entry.title).find(query) != std::string_view::npos ||
          text(entry.username).find(query) != std::string_view::npos ||
          text(entry.url).find(query) != std::string_view::npos) {
        found.push_back(&entry);
      }
    }
    return found;
  }

  const std::vector<kess_entry>& slots() const { return slots_; }

 private:
  template <size_t N>
  static std::string_view text(const char (&field)[N]) {
    return {field, strnlen(field, N)};
  }

  std::vector<kess_entry> slots_;
};

// A list or search result, which it frees, holds |want|; none is null.
void expect_result(kess_entry* array, size_t count,
                   const std::vector<const kess_entry*>& want) {
  Array<kess_entry> owned(array);
  ASSERT_EQ(count, want.size());
  ASSERT_EQ(array == nullptr, want.empty());
  for (size_t i = 0; i < count; ++i) {
    ASSERT_TRUE(same_record(array[i], *want[i])) << "record " << i;
  }
}

void expect_same_records(const std::vector<kess_entry>& got,
                         const std::vector<kess_entry>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_TRUE(same_record(got[i], want[i])) << "record " << i;
  }
}

// The vault's slots hold the model's records, in the model's order, and a
// lookup of every id of |ids| gives the slot that the scan gives.
void expect_same_store(const kess_vault& vault, const ScanModel& model,
                       const std::vector<std::string>& ids, bool all_bytes) {
  const std::vector<kess_entry>& slots = model.slots();
  ASSERT_EQ(vault.entry_count, slots.size());
  for (size_t i = 0; i < slots.size(); ++i) {
    ASSERT_EQ(id_of(vault.entries[i]), id_of(slots[i])) << "slot " << i;
    if (all_bytes) {
      ASSERT_TRUE(same_record(vault.entries[i], slots[i])) << "slot " << i;
    }
  }
  for (const std::string& id : ids) {
    ASSERT_EQ(kess::find_slot(vault, kess::id_text(id.c_str())), model.find(id))
        << "id \"" << id << "\"";
  }
}

// Ids for the random sequences: a few short ones, prefixes of each other,
// the empty id, one that fills the 37-byte field with no NUL, and one byte
// more than that, which is read as the one before, and |uuids| generated
// ones.
std::vector<std::string> id_pool(size_t uuids) {
  std::vector<std::string> ids = {"",   "a", "b",    "ab",    "abc",
                                  "ba", "A", "id-1", "id-10", "id-100"};
  ids.push_back(std::string(KESS_ID_SIZE, 'x'));
  ids.push_back(std::string(KESS_ID_SIZE + 1, 'x'));
  for (size_t i = 0; i < uuids; ++i) {
    char id[KESS_ID_SIZE];
    kess_generate_uuid(id);
    ids.emplace_back(id);
  }
  return ids;
}

// Vault files that hold ids more than once. Add refuses a repeated id, so
// each file is written from a handle whose records were renamed in place;
// that handle's index is stale, and it is closed right after the save.
class RepeatedIdsTest : public testing::Test {
 protected:
  struct SavedFile {
    std::string path;
    std::vector<kess_entry> records;  // as saved
  };

  static void SetUpTestSuite() {
    dir_ = new kess_test::TempDir;
    // A, B, C, B, E, B: B three times, titled by slot.
    few_ = save_renamed("few.kess", {"A", "B", "C", "B", "E", "B"});
    // 48 entries over 6 ids.
    const char* const crowd[] = {"a", "b", "ab", "abc", "B", "E"};
    std::vector<std::string> ids;
    std::mt19937 rng(77);
    for (int i = 0; i < 48; ++i) {
      ids.push_back(crowd[rng() % std::size(crowd)]);
    }
    crowded_ = save_renamed("crowded.kess", ids);
  }
  static void TearDownTestSuite() {
    delete few_;
    delete crowded_;
    delete dir_;
  }

  static SavedFile* save_renamed(const std::string& name,
                                 const std::vector<std::string>& ids) {
    auto* saved = new SavedFile{dir_->file(name), {}};
    kess_test::Vault vault = kess_test::make_vault(kPassword);
    EXPECT_NE(vault, nullptr);
    if (vault == nullptr) {
      return saved;
    }
    for (uint32_t i = 0; i < ids.size(); ++i) {
      kess_entry entry = record("unique " + std::to_string(i), 500 + i);
      kess_test::fill_field(entry.title, "slot " + std::to_string(i));
      EXPECT_EQ(kess_vault_add_entry(vault.get(), &entry), KESS_OK);
    }
    for (size_t i = 0; i < vault->entry_count; ++i) {
      kess_test::fill_field(vault->entries[i].id, ids[i]);
    }
    EXPECT_EQ(kess_vault_save(vault.get(), saved->path.c_str()), KESS_OK);
    saved->records.assign(vault->entries, vault->entries + vault->entry_count);
    return saved;
  }

  static kess_test::Vault open_file(const SavedFile& file) {
    kess_vault* vault = nullptr;
    EXPECT_EQ(kess_vault_open(kPassword, file.path.c_str(), &vault), KESS_OK);
    return kess_test::Vault(vault);
  }

  static std::vector<std::string> titles_in(const kess_vault& vault) {
    std::vector<std::string> titles;
    for (size_t i = 0; i < vault.entry_count; ++i) {
      titles.emplace_back(vault.entries[i].title);
    }
    return titles;
  }

  static kess_test::TempDir* dir_;
  static SavedFile* few_;
  static SavedFile* crowded_;
};

kess_test::TempDir* RepeatedIdsTest::dir_ = nullptr;
RepeatedIdsTest::SavedFile* RepeatedIdsTest::few_ = nullptr;
RepeatedIdsTest::SavedFile* RepeatedIdsTest::crowded_ = nullptr;

TEST_F(RepeatedIdsTest, OpenKeepsThemAndLookupsTakeTheFirst) {
  kess_test::Vault vault = open_file(*few_);
  ASSERT_NE(vault, nullptr);
  expect_same_records(std::vector<kess_entry>(
                          vault->entries, vault->entries + vault->entry_count),
                      few_->records);

  kess_entry got;
  ASSERT_EQ(kess_vault_get_entry(vault.get(), "B", &got), KESS_OK);
  EXPECT_TRUE(same_record(got, few_->records[1]));

  kess_entry again = record("B", 900);
  EXPECT_EQ(kess_vault_add_entry(vault.get(), &again), KESS_ERR_DUPLICATE);
  ASSERT_EQ(kess_vault_update_entry(vault.get(), &again), KESS_OK);
  std::vector<kess_entry> want = few_->records;
  want[1] = again;
  expect_same_records(std::vector<kess_entry>(
                          vault->entries, vault->entries + vault->entry_count),
                      want);
}

// A delete takes the first B; the last entry moves into its slot, so a
// later B may move ahead of the others and become the first.
TEST_F(RepeatedIdsTest, DeleteTakesTheFirstAndMovesTheLast) {
  struct Row {
    const char* name;
    std::vector<std::string> deletes;
    std::vector<std::string> titles;  // slot order afterwards
    const char* first_b;              // title that get("B") finds, or null
  };
  const Row rows[] = {
      {"the first B",
       {"B"},
       {"slot 0", "slot 5", "slot 2", "slot 3", "slot 4"},
       "slot 5"},
      {"a B moves ahead of the others",
       {"A"},
       {"slot 5", "slot 1", "slot 2", "slot 3", "slot 4"},
       "slot 5"},
      {"a B moves behind the first",
       {"E"},
       {"slot 0", "slot 1", "slot 2", "slot 3", "slot 5"},
       "slot 1"},
      {"every B in turn",
       {"B", "B", "B"},
       {"slot 0", "slot 4", "slot 2"},
       nullptr},
      {"the moved B, then the next",
       {"A", "B", "B"},
       {"slot 4", "slot 3", "slot 2"},
       "slot 3"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    kess_test::Vault vault = open_file(*few_);
    ASSERT_NE(vault, nullptr);
    for (const std::string& id : row.deletes) {
      ASSERT_EQ(kess_vault_delete_entry(vault.get(), id.c_str()), KESS_OK)
          << id;
    }
    EXPECT_EQ(titles_in(*vault), row.titles);
    kess_entry got;
    memset(&got, 0, sizeof got);
    kess_entry update = record("B", 901);
    if (row.first_b == nullptr) {
      EXPECT_EQ(kess_vault_get_entry(vault.get(), "B", &got),
                KESS_ERR_NOT_FOUND);
      EXPECT_EQ(kess_vault_update_entry(vault.get(), &update),
                KESS_ERR_NOT_FOUND);
      EXPECT_EQ(kess_vault_add_entry(vault.get(), &update), KESS_OK);
      continue;
    }
    ASSERT_EQ(kess_vault_get_entry(vault.get(), "B", &got), KESS_OK);
    EXPECT_STREQ(got.title, row.first_b);
    // The update lands in that same slot.
    ASSERT_EQ(kess_vault_update_entry(vault.get(), &update), KESS_OK);
    std::vector<std::string> want = row.titles;
    for (std::string& title : want) {
      if (title == row.first_b) {
        title = update.title;
      }
    }
    EXPECT_EQ(titles_in(*vault), want);
  }
}

// Seeded random sequences of adds, updates, deletes, gets, lists and
// searches, with ids drawn from a small pool so that repeats and misses are
// frequent, run on the library and on the scan model: the same status and
// the same records, in the same order, at every step.
TEST_F(RepeatedIdsTest, RandomSequencesMatchTheScan) {
  struct Row {
    const char* name;
    const SavedFile* file;  // else a new vault
    size_t uuids;           // generated ids in the pool, beside the fixed ones
    int add_weight;  // adds beside 2 deletes: more ids stored, more growth
    int steps;
    uint32_t seed;
  };
  const Row rows[] = {
      {"new vault, few ids", nullptr, 4, 2, 2000, 1},
      {"file with B three times", few_, 4, 2, 1500, 2},
      {"file with 48 entries over 6 ids", crowded_, 4, 1, 1500, 3},
      {"new vault, ids enough to grow", nullptr, 80, 3, 2000, 4},
  };
  const char* const queries[] = {nullptr, "",     "mail", "Mail",      "bank",
                                 "box",   "http", "zzz",  "title shop"};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    kess_test::Vault vault = row.file != nullptr
                                 ? open_file(*row.file)
                                 : kess_test::make_vault(kPassword);
    ASSERT_NE(vault, nullptr);
    ScanModel model(row.file != nullptr ? row.file->records
                                        : std::vector<kess_entry>{});
    std::vector<std::string> ids = id_pool(row.uuids);
    for (const char* stored : {"B", "C", "D", "E", "F"}) {
      ids.push_back(stored);
    }
    std::mt19937 rng(row.seed);
    const size_t bucket_count = vault->index.bucket_count;
    // How often each call gave 0, -3 and -4: the pool must make every
    // outcome common.
    int outcomes[4][3] = {};
    auto note = [&outcomes](int call, kess_status status) {
      if (status == KESS_OK || status == KESS_ERR_NOT_FOUND ||
          status == KESS_ERR_DUPLICATE) {
        outcomes[call][status == KESS_OK ? 0 : -status - 2] += 1;
      }
      return status;
    };

    for (int step = 0; step < row.steps; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      const std::string& id = ids[rng() % ids.size()];
      const int op = static_cast<int>(rng() % (row.add_weight + 7));
      if (op < row.add_weight) {
        kess_entry entry = record(id, rng());
        ASSERT_EQ(note(0, kess_vault_add_entry(vault.get(), &entry)),
                  model.add(entry));
      } else if (op < row.add_weight + 2) {
        ASSERT_EQ(note(1, kess_vault_delete_entry(vault.get(), id.c_str())),
                  model.remove(id));
      } else if (op == row.add_weight + 2) {
        kess_entry entry = record(id, rng());
        ASSERT_EQ(note(2, kess_vault_update_entry(vault.get(), &entry)),
                  model.update(entry));
      } else if (op < row.add_weight + 5) {
        kess_entry got = record("untouched", 7);
        const kess_entry before = got;
        size_t slot = model.find(id);
        kess_status status =
            note(3, kess_vault_get_entry(vault.get(), id.c_str(), &got));
        if (slot == kess::kNoSlot) {
          ASSERT_EQ(status, KESS_ERR_NOT_FOUND);
          ASSERT_TRUE(same_record(got, before));
        } else {
          ASSERT_EQ(status, KESS_OK);
          ASSERT_TRUE(same_record(got, model.slots()[slot]));
        }
      } else if (op == row.add_weight + 5) {
        kess_entry* array = nullptr;
        size_t count = 0;
        ASSERT_EQ(kess_vault_get_entries(vault.get(), &array, &count), KESS_OK);
        expect_result(array, count, model.search(nullptr));
      } else {
        const char* query = queries[rng() % std::size(queries)];
        kess_entry* array = nullptr;
        size_t count = 0;
        ASSERT_EQ(kess_vault_search(vault.get(), query, &array, &count),
                  KESS_OK);
        expect_result(array, count, model.search(query));
      }
      expect_same_store(*vault, model, ids, step % 64 == 0);
      if (HasFatalFailure()) {
        return;
      }
    }
    expect_same_store(*vault, model, ids, true);
    EXPECT_GT(outcomes[0][0], 0);  // add
    EXPECT_GT(outcomes[0][2], 0);
    for (int call = 1; call <= 3; ++call) {  // delete, update, get
      EXPECT_GT(outcomes[call][0], 0) << call;
      EXPECT_GT(outcomes[call][1], 0) << call;
    }
    // The index grew on the way wherever the vault outgrew it.
    if (row.uuids > 50) {
      EXPECT_GT(vault->index.bucket_count, bucket_count);
    }
  }
}

}  // namespace
