// The calling conventions every exported operation shares: start-up and its
// empty counterpart, the clock, and null required pointers answered with
// KESS_ERR_INVALID_ARG before anything else happens.
#include "kessarin.h"

#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fault_inject.h"
#include "test_util.h"

namespace {

namespace fault = kess_test::fault;
using fault::Family;

// Cleanup comes before the first init of this test and twice in a row after it, so neither call
// may depend on being paired with the other.
TEST(ExportedInterfaceTest, InitTwiceAndCleanupAnyTime) {
  kess_crypto_cleanup();
  EXPECT_EQ(kess_crypto_init(), KESS_OK);
  EXPECT_EQ(kess_crypto_init(), KESS_OK);
  kess_crypto_cleanup();
  kess_crypto_cleanup();
  // Nothing was torn down: vaults and generators still work.
  kess_test::Vault vault = kess_test::make_vault();
  ASSERT_NE(vault, nullptr);
  kess_entry entry = kess_test::make_entry("id");
  EXPECT_EQ(kess_vault_add_entry(vault.get(), &entry), KESS_OK);
  // Sixteen characters and the terminating NUL.
  char password[17];
  EXPECT_EQ(kess_generate_password(16, true, true, true, true, password,
                                   sizeof password),
            KESS_OK);
}

// The clock is read between two calls of time, so the result has to lie between them even if a
// second passes meanwhile: 100, 101, 101 is accepted, and so is 100, 100, 101.
TEST(ExportedInterfaceTest, TimestampIsWallClock) {
  const time_t before = time(nullptr);
  const int64_t now = kess_current_timestamp();
  const time_t after = time(nullptr);
  EXPECT_LE(static_cast<int64_t>(before), now);
  EXPECT_LE(now, static_cast<int64_t>(after));
}

TEST(ExportedInterfaceTest, OperationsWithoutStatusIgnoreNull) {
  // A dereference of the null pointer would crash the test.
  kess_vault_close(nullptr);
  kess_generate_uuid(nullptr);
}

// What the operations are given where an argument is not the null one: valid
// values (the file that open is given does not exist, which would give
// KESS_ERR_IO), so a check that comes too late shows as a changed vault, a
// written output, a new file or another status.
struct Inputs {
  // Borrowed from the test, which keeps the owning handle alive while the rows run.
  kess_vault* vault;
  std::string path;  // where a save would write; nothing is there
  // The new records carry an id the vault does not hold and the stored ones an id it does, so
  // neither a duplicate nor a missing id gives an add or update another reason to fail.
  kess_entry new_entry;
  kess_entry stored_entry;
  kess_entry_basic new_basic;
  kess_entry_basic stored_basic;
};

// The out-parameters, filled with values no operation writes.
struct Outputs {
  // memset covers padding as well as members, so two fresh objects are equal byte for byte, as
  // same_outputs needs.
  Outputs() {
    memset(&entry, 0x5A, sizeof entry);
    memset(&basic, 0x5A, sizeof basic);
    memset(buffer, 'X', sizeof buffer);
  }
  // The three pointers start at the address of marker, which is neither null nor a result of an
  // allocation. A call that stores null therefore shows just as one that stores a new array does.
  kess_vault* vault = reinterpret_cast<kess_vault*>(&marker);
  kess_entry* entries = reinterpret_cast<kess_entry*>(&marker);
  kess_entry_basic* basics = reinterpret_cast<kess_entry_basic*>(&marker);
  size_t count = 999;
  kess_entry entry;
  kess_entry_basic basic;
  char buffer[32];
  // Static, so that all Outputs objects share one address. As an ordinary member it would differ
  // between objects, and two untouched ones would compare unequal.
  static int marker;
};
int Outputs::marker = 0;

// Pointers are compared by address and never followed, since they normally aim at marker. Records
// are compared as raw bytes, so a write behind a text's NUL is noticed too.
bool same_outputs(const Outputs& a, const Outputs& b) {
  return a.vault == b.vault && a.entries == b.entries && a.basics == b.basics &&
         a.count == b.count &&
         memcmp(&a.entry, &b.entry, sizeof a.entry) == 0 &&
         memcmp(&a.basic, &b.basic, sizeof a.basic) == 0 &&
         memcmp(a.buffer, b.buffer, sizeof a.buffer) == 0;
}

// Argument |index| of a call, or null when it is the one under test.
struct Nulls {
  // Counts only the required pointers of a call, from 0. Optional pointers and plain values have
  // no position, so this can differ from the place in the parameter list.
  int index;
  template <class T>
  T* operator()(int position, T* value) const {
    return position == index ? nullptr : value;
  }
};

using Call = kess_status (*)(const Nulls&, Inputs&, Outputs&);

struct NullRow {
  const char* name;
  // Must be one more than the highest position the row's lambda passes to Nulls. A smaller number
  // leaves a pointer untested; a larger one makes a last call with no null in it, which then runs
  // on valid arguments.
  int pointers;  // required pointer arguments, each nulled in turn
  // A plain function pointer, so the lambdas in the table cannot capture and get everything
  // through their parameters.
  Call call;
};

const NullRow kNullRows[] = {
    {"kess_vault_create", 2,
     [](const Nulls& n, Inputs&, Outputs& o) {
       return kess_vault_create(n(0, "pw"), n(1, &o.vault));
     }},
    {"kess_vault_add_entry", 2,
     [](const Nulls& n, Inputs& in, Outputs&) {
       return kess_vault_add_entry(n(0, in.vault), n(1, &in.new_entry));
     }},
    {"kess_vault_update_entry", 2,
     [](const Nulls& n, Inputs& in, Outputs&) {
       return kess_vault_update_entry(n(0, in.vault), n(1, &in.stored_entry));
     }},
    {"kess_vault_delete_entry", 2,
     [](const Nulls& n, Inputs& in, Outputs&) {
       return kess_vault_delete_entry(n(0, in.vault), n(1, "stored"));
     }},
    {"kess_vault_get_entry", 3,
     [](const Nulls& n, Inputs& in, Outputs& o) {
       return kess_vault_get_entry(n(0, in.vault), n(1, "stored"),
                                   n(2, &o.entry));
     }},
    {"kess_vault_get_entries", 3,
     [](const Nulls& n, Inputs& in, Outputs& o) {
       return kess_vault_get_entries(n(0, in.vault), n(1, &o.entries),
                                     n(2, &o.count));
     }},
    {"kess_vault_search", 3,
     [](const Nulls& n, Inputs& in, Outputs& o) {
       // The query is passed directly because null is a valid query that matches every entry. The
       // two out-parameters therefore take positions 1 and 2.
       return kess_vault_search(n(0, in.vault), "stored", n(1, &o.entries),
                                n(2, &o.count));
     }},
    {"kess_vault_save", 2,
     [](const Nulls& n, Inputs& in, Outputs&) {
       return kess_vault_save(n(0, in.vault), n(1, in.path.c_str()));
     }},
    {"kess_vault_open", 3,
     [](const Nulls& n, Inputs& in, Outputs& o) {
       return kess_vault_open(n(0, "pw"), n(1, in.path.c_str()),
                              n(2, &o.vault));
     }},
    {"kess_generate_password", 1,
     [](const Nulls& n, Inputs&, Outputs& o) {
       // The 32-byte buffer has room for 16 characters and the NUL, so its size is no reason to
       // refuse the call.
       return kess_generate_password(16, true, true, true, true, n(0, o.buffer),
                                     sizeof o.buffer);
     }},
    {"kess_vault_add_entry_basic", 2,
     [](const Nulls& n, Inputs& in, Outputs&) {
       return kess_vault_add_entry_basic(n(0, in.vault), n(1, &in.new_basic));
     }},
    {"kess_vault_update_entry_basic", 2,
     [](const Nulls& n, Inputs& in, Outputs&) {
       return kess_vault_update_entry_basic(n(0, in.vault),
                                            n(1, &in.stored_basic));
     }},
    {"kess_vault_get_entry_basic", 3,
     [](const Nulls& n, Inputs& in, Outputs& o) {
       return kess_vault_get_entry_basic(n(0, in.vault), n(1, "stored"),
                                         n(2, &o.basic));
     }},
    {"kess_vault_get_entries_basic", 3,
     [](const Nulls& n, Inputs& in, Outputs& o) {
       return kess_vault_get_entries_basic(n(0, in.vault), n(1, &o.basics),
                                           n(2, &o.count));
     }},
    {"kess_vault_search_basic", 3,
     [](const Nulls& n, Inputs& in, Outputs& o) {
       return kess_vault_search_basic(n(0, in.vault), "stored", n(1, &o.basics),
                                      n(2, &o.count));
     }},
};

// Runs each row once per required pointer with just that pointer null, then checks the status and
// that the outputs, the vault and the save path are as they were. One vault serves all calls, so a
// change made by one row keeps failing the vault comparison in the rows after it.
TEST(ExportedInterfaceTest, NullRequiredPointerIsRefusedFirst) {
  kess_test::Vault vault = kess_test::make_vault();
  ASSERT_NE(vault, nullptr);
  kess_test::TempDir dir;
  Inputs in;
  in.vault = vault.get();
  in.path = dir.file("vault.kess");
  in.new_entry = kess_test::make_entry("new", "new");
  in.stored_entry = kess_test::make_entry("stored", "stored");
  memset(&in.new_basic, 0, sizeof in.new_basic);
  // The lengths given to memcpy include the NUL: 4 for "new", 7 for "stored", 9 for "replaced".
  memcpy(in.new_basic.id, "new", 4);
  memset(&in.stored_basic, 0, sizeof in.stored_basic);
  memcpy(in.stored_basic.id, "stored", 7);
  // Differs from the title in the vault, so a compact update that went ahead would alter the
  // vault's bytes.
  memcpy(in.stored_basic.title, "replaced", 9);
  kess_entry stored = kess_test::make_entry("stored", "stored");
  ASSERT_EQ(kess_vault_add_entry(vault.get(), &stored), KESS_OK);
  // Taken after the stored record is added, so the baseline includes it.
  const std::vector<uint8_t> before = kess_test::vault_bytes(vault.get());
  const Outputs untouched;

  for (const NullRow& row : kNullRows) {
    for (int index = 0; index < row.pointers; ++index) {
      SCOPED_TRACE(std::string(row.name) + ", argument " +
                   std::to_string(index));
      // Made afresh for each call, so a value written by one call cannot be blamed on the next.
      Outputs out;
      EXPECT_EQ(row.call(Nulls{index}, in, out), KESS_ERR_INVALID_ARG);
      EXPECT_TRUE(same_outputs(out, untouched));
      EXPECT_EQ(kess_test::vault_bytes(vault.get()), before);
      EXPECT_FALSE(kess_test::file_exists(in.path));
    }
  }
}

TEST(ExportedInterfaceFaultTest, InitReportsFailedSeeding) {
  fault::start(Family::kRand, 1);
  kess_status status = kess_crypto_init();
  // Injection ends before the checks, so the init at the end runs without a fault. The injected
  // flag confirms that init really reached the random generator; without it, the status would
  // prove nothing.
  fault::Session session = fault::stop();
  EXPECT_TRUE(session.injected);
  EXPECT_EQ(status, KESS_ERR_CRYPTO);
  // A failed start-up must not stick: the next call succeeds.
  EXPECT_EQ(kess_crypto_init(), KESS_OK);
}

}  // namespace
