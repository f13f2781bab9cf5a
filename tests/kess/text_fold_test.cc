// Caseless comparison of entry text: Unicode case folding then NFC for
// UTF-8, ASCII letters only for text that is not UTF-8, whose other bytes
// match only themselves.
#include "entries/text_fold.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace kess_cli {
namespace {

std::string folded(std::string_view text) {
  return std::string(fold_case(text).view());
}

TEST(TextFold, TextsThatFoldAlike) {
  struct Case {
    std::string_view a;
    std::string_view b;
  };
  const Case cases[] = {
      {"MAIL", "mail"},
      {"\xc3\x84RZTE", "\xc3\xa4rzte"},  // ÄRZTE, ärzte
      {"STRASSE",
       "stra\xc3\x9f"
       "e"},                      // ß folds to ss
      {"E\xcc\x81", "\xc3\xa9"},  // É decomposed, é
      {"\xce\xa3\xce\x91\xce\xa3", "\xcf\x83\xce\xb1\xcf\x82"},  // ΣΑΣ, σας
      {"AB\xff"
       "CD",
       "ab\xff"
       "cd"},  // not UTF-8: the ASCII letters fold
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a));
    EXPECT_EQ(folded(c.a), folded(c.b));
  }
}

TEST(TextFold, TextsThatStayApart) {
  struct Case {
    std::string_view a;
    std::string_view b;
  };
  const Case cases[] = {
      {"mail", "mall"},
      {"\xff", "\xfe"},
      // In text that is not UTF-8 nothing but ASCII is folded, so the Ä
      // beside a stray byte does not meet its small letter.
      {"\xc3\x84\xff", "\xc3\xa4\xff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a));
    EXPECT_NE(folded(c.a), folded(c.b));
  }
}

TEST(TextFold, StrayBytesAreKeptAndFoldingMayLengthen) {
  EXPECT_EQ(folded("A\xff\x80Z"), "a\xff\x80z");
  EXPECT_EQ(folded("stra\xc3\x9f"
                   "e"),
            "strasse");
  EXPECT_EQ(folded("\xc3\x84"), "\xc3\xa4");
}

TEST(TextFold, FoldCaseIntoGivesTheSameTextAndKeepsALargeEnoughBlock) {
  Secret out;
  fold_case_into("A LONGER TEXT THAN THE NEXT ONE", out);
  EXPECT_EQ(out.view(), folded("A LONGER TEXT THAN THE NEXT ONE"));
  const char* block = out.c_str();
  fold_case_into("\xc3\x84rzte", out);
  EXPECT_EQ(out.view(), "\xc3\xa4rzte");
  EXPECT_EQ(out.c_str(), block);
}

TEST(TextFold, MatcherFindsPartsExactlyOrCaselessly) {
  struct Case {
    std::string_view part;
    bool ignore_case;
    std::string_view text;
    bool found;
  };
  const Case cases[] = {
      {"mail", false, "My Mail", false},
      {"Mail", false, "My Mail", true},
      {"mail", true, "My MAIL box", true},
      {"strasse", true,
       "Hauptstra\xc3\x9f"
       "e 5",
       true},
      {"\xff", true,
       "a\xff"
       "b",
       true},
      {"\xff", true,
       "a\xfe"
       "b",
       false},
      {"", false, "anything", true},
      {"x", true, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.part) + " in " + std::string(c.text));
    TextMatcher matcher(c.part, c.ignore_case);
    EXPECT_EQ(matcher.found_in(c.text), c.found);
  }
  // One matcher, many texts: what it folded last never leaks into the next.
  TextMatcher reused("ab", true);
  EXPECT_TRUE(reused.found_in("xxxxxxxxxxxxxxxxAB"));
  EXPECT_FALSE(reused.found_in("a"));
  EXPECT_FALSE(reused.found_in("xb"));
}

}  // namespace
}  // namespace kess_cli
