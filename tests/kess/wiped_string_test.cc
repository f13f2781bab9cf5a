// The wiped string of secrets/wiped.h, tested on the memory it leaves: a
// short text must not stay behind in the object itself (its inline buffer)
// once the object is destroyed or moved from. Each case builds its strings
// in storage the test owns, so that the bytes are there to look at after
// the destructors have run.
#include <string.h>

#include <functional>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "secrets/wiped.h"

namespace kess_cli {
namespace {

// Short enough for any small-string buffer, long enough to be recognised.
constexpr std::string_view kShort = "Hunter2-pin!";
static_assert(kShort.size() < 15);

struct Slot {
  alignas(WipedString) unsigned char bytes[sizeof(WipedString)];
  Slot() { memset(bytes, 0, sizeof(bytes)); }
  WipedString* get() {
    return std::launder(reinterpret_cast<WipedString*>(bytes));
  }
};

// Whether any four consecutive bytes of |secret| are in |slot|: a move that
// clears only the first byte, or growth that overwrites only the first
// eight, still leaves such a run.
bool holds_part_of(const Slot& slot, std::string_view secret) {
  std::string_view bytes(reinterpret_cast<const char*>(slot.bytes),
                         sizeof(slot.bytes));
  for (size_t i = 0; i + 4 <= secret.size(); ++i) {
    if (bytes.find(secret.substr(i, 4)) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

struct Case {
  const char* name;
  // Builds strings in |a| and |b| and destroys every one it built.
  std::function<void(Slot& a, Slot& b)> run;
};

void destroy(Slot& slot) { slot.get()->~WipedString(); }

TEST(WipedString, LeavesNoShortTextInTheObject) {
  const std::vector<Case> cases = {
      {"destroyed",
       [](Slot& a, Slot&) {
         new (a.bytes) WipedString(kShort.begin(), kShort.end());
         EXPECT_EQ(*a.get(), kShort);
         destroy(a);
       }},
      {"built from const char*",
       [](Slot& a, Slot&) {
         new (a.bytes) WipedString("Hunter2-pin!");
         EXPECT_EQ(*a.get(), kShort);
         destroy(a);
       }},
      {"copied",
       [](Slot& a, Slot& b) {
         new (a.bytes) WipedString(kShort.begin(), kShort.end());
         new (b.bytes) WipedString(*a.get());
         EXPECT_EQ(*b.get(), kShort);
         destroy(a);
         destroy(b);
       }},
      {"filled byte by byte",
       [](Slot& a, Slot&) {
         new (a.bytes) WipedString();
         for (char c : kShort) {
           a.get()->push_back(c);
         }
         EXPECT_EQ(*a.get(), kShort);
         destroy(a);
       }},
      {"grown past the inline buffer",
       [](Slot& a, Slot&) {
         new (a.bytes) WipedString(kShort.begin(), kShort.end());
         a.get()->append(std::string(100, 'x'));
         EXPECT_EQ(a.get()->substr(0, kShort.size()), kShort);
         destroy(a);
       }},
      {"move-constructed",
       [](Slot& a, Slot& b) {
         new (a.bytes) WipedString(kShort.begin(), kShort.end());
         new (b.bytes) WipedString(std::move(*a.get()));
         EXPECT_EQ(*b.get(), kShort);
         EXPECT_TRUE(a.get()->empty());
         destroy(a);
         destroy(b);
       }},
      {"move-assigned",
       [](Slot& a, Slot& b) {
         new (a.bytes) WipedString(kShort.begin(), kShort.end());
         new (b.bytes) WipedString("other");
         *b.get() = std::move(*a.get());
         EXPECT_EQ(*b.get(), kShort);
         EXPECT_TRUE(a.get()->empty());
         destroy(a);
         destroy(b);
       }},
      {"moved from, then given a short text again",
       [](Slot& a, Slot& b) {
         new (a.bytes) WipedString("first");
         new (b.bytes) WipedString(std::move(*a.get()));
         a.get()->assign(kShort.begin(), kShort.end());
         EXPECT_EQ(*a.get(), kShort);
         destroy(a);
         destroy(b);
       }},
      {"copy-assigned over",
       [](Slot& a, Slot&) {
         new (a.bytes) WipedString(kShort.begin(), kShort.end());
         *a.get() = WipedString("x");
         EXPECT_EQ(*a.get(), "x");
         destroy(a);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Slot a;
    Slot b;
    c.run(a, b);
    EXPECT_FALSE(holds_part_of(a, kShort));
    EXPECT_FALSE(holds_part_of(b, kShort));
  }
}

// A moved-from string is empty and usable, and the one moved to holds the
// text, long or short: the wiping must not cost the contents.
TEST(WipedString, MovesKeepTheText) {
  const std::string long_text(40, 'k');
  for (std::string_view text :
       {std::string_view("ab"), kShort, std::string_view(long_text)}) {
    WipedString source(text.begin(), text.end());
    WipedString moved(std::move(source));
    EXPECT_EQ(moved, text);
    EXPECT_TRUE(source.empty());
    source = "again";
    EXPECT_EQ(source, "again");
    WipedString assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned, text);
    EXPECT_TRUE(moved.empty());
    std::vector<WipedString> grown;
    for (int i = 0; i < 20; ++i) {
      grown.push_back(assigned);
    }
    EXPECT_EQ(grown.front(), text);
    EXPECT_EQ(grown.back(), text);
  }
}

}  // namespace
}  // namespace kess_cli
