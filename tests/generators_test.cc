// The password generator's limits and character pools, and the form of the
// UUIDs that fill an id field.
#include "kessarin.h"

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fault_inject.h"

namespace {

namespace fault = kess_test::fault;
using fault::Family;

// These tests check generated passwords and ids by their contents, and then what callers get when
// random draws fail. Password tests go through generate(), which spreads a Classes value over the
// library call's flags, and compare the output with the four character sets here. Those sets
// restate the expected pools, 26 + 26 + 10 + 26 = 88 characters, so a change to the library's
// pools must be made here as well. The fault tests make the random source fail and expect an error
// status for a password but a nil id for a UUID.
constexpr char kLower[] = "abcdefghijklmnopqrstuvwxyz";
constexpr char kUpper[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr char kDigits[] = "0123456789";
constexpr char kSymbols[] = "!@#$%^&*()-_=+[]{}|;:,.<>?";

// Rows initialise this by position, upper before lower, so {false, true, false, false} selects
// lower case. Reordering the members would silently change what those rows mean.
struct Classes {
  bool upper;
  bool lower;
  bool digits;
  bool symbols;
};
constexpr Classes kAll = {true, true, true, true};

kess_status generate(uint32_t length, Classes c, char* out, size_t size) {
  return kess_generate_password(length, c.upper, c.lower, c.digits, c.symbols,
                                out, size);
}

// Lengths from 8 to 1,024 are accepted, and the buffer needs length + 1 bytes. The UINT32_MAX row
// matters because length + 1 in 32 bits wraps to 0, which would pass a check of the buffer size
// alone.
TEST(GeneratorsTest, PasswordLimits) {
  const struct {
    const char* name;
    uint32_t length;
    size_t size;
    Classes classes;
    kess_status want;
  } rows[] = {
      {"shortest", 8, 9, kAll, KESS_OK},
      {"longest", 1024, 1025, kAll, KESS_OK},
      {"too short", 7, 64, kAll, KESS_ERR_INVALID_ARG},
      {"too long", 1025, 2048, kAll, KESS_ERR_INVALID_ARG},
      {"largest length", UINT32_MAX, 2048, kAll, KESS_ERR_INVALID_ARG},
      {"no room for the NUL", 16, 16, kAll, KESS_ERR_INVALID_ARG},
      {"exact fit", 16, 17, kAll, KESS_OK},
      {"longest without room for the NUL", 1024, 1024, kAll,
       KESS_ERR_INVALID_ARG},
      {"no class", 16, 17, {false, false, false, false}, KESS_ERR_INVALID_ARG},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Exactly |size| bytes, so that a write past the end is caught by ASan.
    std::vector<char> buffer(row.size, 'X');
    ASSERT_EQ(generate(row.length, row.classes, buffer.data(), buffer.size()),
              row.want);
    if (row.want == KESS_OK) {
      // The bounded strnlen keeps a missing NUL from sending the test past the buffer; a result
      // equal to the length also rules out an earlier NUL.
      EXPECT_EQ(strnlen(buffer.data(), buffer.size()), row.length);
      EXPECT_EQ(buffer[row.length], '\0');
    } else {
      // A refused call must not write at all: each byte still has to be the 'X' it was filled
      // with.
      EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 'X'),
                static_cast<std::ptrdiff_t>(row.size));
    }
  }
}

TEST(GeneratorsTest, PasswordUsesExactlySelectedClasses) {
  const struct {
    const char* name;
    Classes classes;
  } rows[] = {
      {"lower", {false, true, false, false}},
      {"upper", {true, false, false, false}},
      {"digits", {false, false, true, false}},
      {"symbols", {false, false, false, true}},
      {"upper and lower", {true, true, false, false}},
      {"upper and digits", {true, false, true, false}},
      {"lower, digits, symbols", {false, true, true, true}},
      {"all four", kAll},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The pool catches characters from classes that were not selected, while the separate list
    // lets each selected class be looked for on its own.
    std::string pool;
    std::vector<std::string> selected;
    const std::pair<bool, const char*> classes[] = {
        {row.classes.lower, kLower},
        {row.classes.upper, kUpper},
        {row.classes.digits, kDigits},
        {row.classes.symbols, kSymbols},
    };
    for (const auto& [on, chars] : classes) {
      if (on) {
        pool += chars;
        selected.emplace_back(chars);
      }
    }
    char buffer[KESS_PASSWORD_MAX_LENGTH + 1];
    ASSERT_EQ(
        generate(KESS_PASSWORD_MAX_LENGTH, row.classes, buffer, sizeof buffer),
        KESS_OK);
    const std::string password(buffer);
    // The string ends at the first NUL, so a full-length result shows that none was drawn as a
    // character.
    ASSERT_EQ(password.size(), size_t{KESS_PASSWORD_MAX_LENGTH});
    EXPECT_EQ(password.find_first_not_of(pool), std::string::npos) << password;
    // Over 1,024 characters every selected class shows up (a miss has a
    // chance below 1e-50 even for digits among all four).
    for (const std::string& chars : selected) {
      EXPECT_NE(password.find_first_of(chars), std::string::npos)
          << chars << " missing from " << password;
    }
  }
}

// Reducing a byte mod 88 without rejection would draw 80 characters with
// chance 3/256 and 8 with 2/256; a uniform draw gives each about 1,164 of
// 102,400 characters, with a spread of about 34 (6 sigma is about 18%).
TEST(GeneratorsTest, PasswordCharactersAreUniform) {
  std::map<char, int> counts;
  char buffer[KESS_PASSWORD_MAX_LENGTH + 1];
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(generate(KESS_PASSWORD_MAX_LENGTH, kAll, buffer, sizeof buffer),
              KESS_OK);
    for (size_t j = 0; j < KESS_PASSWORD_MAX_LENGTH; ++j) {
      ++counts[buffer[j]];
    }
  }
  // The map has keys only for characters that were drawn, so 88 keys mean that no character of the
  // full pool was missed.
  ASSERT_EQ(counts.size(), 88u);
  const double expected = 102400.0 / 88;
  for (const auto& [c, count] : counts) {
    // The tolerance accepts counts from about 931 to 1,396. Under the biased reduction the 8 rarer
    // characters would come up about 800 times each (102,400 x 2/256) and fail, while an even draw
    // strays that far only very rarely.
    EXPECT_NEAR(count, expected, expected * 0.2) << "character " << c;
  }
}

TEST(GeneratorsTest, UuidIsLowerCaseVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::vector<char> buffer(KESS_ID_SIZE, 'X');
    kess_generate_uuid(buffer.data());
    // The terminator is checked first because the string built next reads up to it.
    ASSERT_EQ(buffer[36], '\0');
    const std::string uuid(buffer.data());
    ASSERT_EQ(uuid.size(), 36u);
    for (size_t j = 0; j < uuid.size(); ++j) {
      if (j == 8 || j == 13 || j == 18 || j == 23) {
        EXPECT_EQ(uuid[j], '-') << uuid << " at " << j;
      } else {
        // strchr also finds the NUL that ends its set, but the length check above has already
        // ruled out a NUL inside the id.
        EXPECT_NE(strchr("0123456789abcdef", uuid[j]), nullptr)
            << uuid << " at " << j;
      }
    }
    // Index 14 starts the third group and holds the version digit. Index 19 starts the fourth,
    // where the variant's top bits 10 leave only 8, 9, a or b.
    EXPECT_EQ(uuid[14], '4') << uuid;
    EXPECT_NE(strchr("89ab", uuid[19]), nullptr) << uuid;
    seen.insert(uuid);
  }
  EXPECT_EQ(seen.size(), 64u);
}

// The status must follow the fault exactly: KESS_ERR_CRYPTO in a run where a draw was made to
// fail, KESS_OK in a run where none was. A draw whose result went unchecked would return KESS_OK
// after an injected failure.
TEST(GeneratorFaultTest, PasswordReportsEveryFailedDraw) {
  char buffer[32];
  unsigned long failures = fault::fail_each(
      fault::failing(Family::kRand, 0),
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
  // Filling the field with 'x' means that the nil id and its NUL must both have been written by
  // the call.
  memset(id, 'x', sizeof id);
  fault::start(Family::kRand, 1);
  kess_generate_uuid(id);
  fault::Session session = fault::stop();
  // Confirms that the fault was really hit, so that the nil id below is tied to a failed draw.
  EXPECT_TRUE(session.injected);
  EXPECT_STREQ(id, "00000000-0000-0000-0000-000000000000");
}

}  // namespace
