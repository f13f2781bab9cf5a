// The listing of a vault in this process: which entries a search query
// marks, field by field.
#include "kessarin.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core_test_util.h"
#include "entries/entry_fields.h"
#include "vault/listing.h"
#include "vault/vault_access.h"

namespace kess_cli {
namespace {

// One word in each searched field, each in its own entry, so that a match
// names the field it came from.
VaultHandle vault_with_one_word_per_field() {
  Secret password;
  password.append("listing test");
  VaultHandle vault = create_vault(password);
  struct Row {
    const char* id;
    const char* title;
    const char* username;
    const char* url;
    const char* notes;
  };
  const Row rows[] = {
      {"id-title", "Alpha", "", "", ""},
      {"id-username", "", "bravo", "", ""},
      {"id-url", "", "", "https://charlie.example", ""},
      {"id-notes", "", "", "", "delta\nsecond line"},
  };
  for (const Row& row : rows) {
    EntryBox entry = entry_of(row.id, row.title);
    set_text(entry->username, row.username, "username");
    set_text(entry->url, row.url, "url");
    set_text(entry->notes, row.notes, "notes");
    EXPECT_EQ(vault->add_entry(*entry), KESS_OK);
  }
  return vault;
}

std::vector<std::string> matched_ids(const Listing& listing) {
  std::vector<std::string> ids;
  for (const ListedEntry& row : listing) {
    if (row.matched) {
      ids.emplace_back(row.id);
    }
  }
  return ids;
}

TEST(ListingQueryTest, SearchMarksTheEntriesWhoseSearchedFieldsHoldTheText) {
  struct Case {
    SearchTerms terms;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      // Title, username and url by default, byte for byte.
      {{"Alpha", false, "", false}, {"id-title"}},
      {{"alpha", false, "", false}, {}},
      {{"ALPHA", true, "", false}, {"id-title"}},
      {{"bravo", false, "", false}, {"id-username"}},
      {{"charlie", false, "", false}, {"id-url"}},
      // The notes only when asked for, alone or beside the others.
      {{"delta", false, "", false}, {}},
      {{"delta", false, "", true}, {"id-notes"}},
      {{"DELTA", true, "notes", false}, {"id-notes"}},
      // A named field is the only one looked in.
      {{"bravo", false, "title", false}, {}},
      {{"bravo", false, "username", false}, {"id-username"}},
      {{"Alpha", false, "url", false}, {}},
      // The empty text is in every field that is looked in.
      {{"", false, "url", false},
       {"id-title", "id-username", "id-url", "id-notes"}},
  };
  for (const Case& c : cases) {
    ListingQuery query;
    query.search = c.terms;
    Listing listing = read_listing(vault_with_one_word_per_field(), query);
    EXPECT_EQ(matched_ids(listing), c.want)
        << "text '" << c.terms.text << "' ignore_case " << c.terms.ignore_case
        << " field '" << c.terms.field << "' with_notes " << c.terms.with_notes;
  }
}

}  // namespace
}  // namespace kess_cli
