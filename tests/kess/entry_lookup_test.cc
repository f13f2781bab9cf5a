// Finding the entry a command line names, step by step: the exact id, a
// unique id prefix, the exact title, the title in any case; the first step
// that answers decides, and several answers there are ambiguous.
#include "entries/entry_lookup.h"

#include "kessarin.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "cli/errors.h"
#include "core_test_util.h"
#include "entries/entry_fields.h"

namespace kess_cli {
namespace {

struct Named {
  const char* id;
  const char* title;
};

// Each entry is there to make one step win over a later one.
const Named kEntries[] = {
    {"11111111-aaaa", "Mail"},
    {"11112222-bbbb", "mail"},
    {"22223333-cccc",
     "Stra\xc3\x9f"
     "e"},
    {"cafe0000-dddd", "11112222-bbbb"},  // a title equal to another's id
    {"deadbeef-eeee", "cafe"},           // a title that is an id prefix
    {"33334444-ffff", "\xc3\x84rzte"},
    {"44445555-0000", "\xc3\xa4rzte"},
};

class EntryLookup : public ::testing::Test {
 protected:
  EntryLookup() {
    for (const Named& named : kEntries) {
      boxes_.push_back(entry_of(named.id, named.title));
      candidates_.push_back(boxes_.back().get());
    }
  }

  std::vector<EntryBox> boxes_;
  EntryRefs candidates_;
};

TEST_F(EntryLookup, TheFirstStepThatAnswersDecides) {
  struct Case {
    const char* given;
    const char* found_id;
  };
  const Case cases[] = {
      {"11111111-aaaa", "11111111-aaaa"},  // exact id
      {"11112222-bbbb", "11112222-bbbb"},  // exact id before a title
      {"2222", "22223333-cccc"},           // unique prefix
      {"cafe", "cafe0000-dddd"},           // prefix before an exact title
      {"Mail", "11111111-aaaa"},           // exact title before folded ones
      {"mail", "11112222-bbbb"},
      {"STRASSE", "22223333-cccc"},  // folded: ß is ss
      {"\xc3\x84rzte",
       "33334444-ffff"},  // exact title, though ärzte folds alike
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(text_of(resolve_entry(candidates_, c.given).id), c.found_id);
  }
}

TEST_F(EntryLookup, SeveralAnswersAtOneStepAreAmbiguousAndNamed) {
  struct Case {
    const char* given;
    std::vector<std::string_view> listed;
  };
  const Case cases[] = {
      {"1111", {"11111111-aaaa", "11112222-bbbb"}},  // a shared prefix
      {"MAIL", {"11111111-aaaa", "11112222-bbbb"}},  // two folded titles
      {"\xc3\x84RZTE", {"33334444-ffff", "44445555-0000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    expect_failure([&] { resolve_entry(candidates_, c.given); }, kExitAmbiguous,
                   c.listed);
  }
}

TEST_F(EntryLookup, NothingAnsweringIsNotFound) {
  for (const char* given : {"nothing", "11111111-aaaa-more", "Mai", "99"}) {
    SCOPED_TRACE(given);
    expect_failure([&] { resolve_entry(candidates_, given); }, kExitNotFound);
  }
  EntryRefs none;
  expect_failure([&] { resolve_entry(none, "11111111-aaaa"); }, kExitNotFound);
}

}  // namespace
}  // namespace kess_cli
