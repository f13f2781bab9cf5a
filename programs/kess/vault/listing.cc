#include "vault/listing.h"

#include <string.h>

#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "cli/errors.h"
#include "entries/entry_fields.h"
#include "entries/text_fold.h"
#include "output/render.h"
#include "rich/rich_entry.h"
#include "secrets/secret.h"
#include "sys/parallel.h"
#include "vault/record_reader.h"
#include "vault/vault_access.h"

namespace kess_cli {
namespace {

WipedString text_copy(std::string_view text) {
  return WipedString(text.begin(), text.end());
}

constexpr size_t kAreaSize = KESS_EXTENSION_B_SIZE;

// The part of a row's area that may be other than zero (area_extent), kept
// while the records are read, to be decoded once they all are.
struct SavedArea {
  size_t row;
  WipedBytes bytes;
};

// The row of |entry| without what its rich data adds.
ListedEntry plain_row(const kess_entry& entry) {
  ListedEntry row;
  row.id = text_copy(text_of(entry.id));
  row.title = text_copy(text_of(entry.title));
  row.username = text_copy(text_of(entry.username));
  row.url = text_copy(text_of(entry.url));
  row.created = entry.created;
  row.modified = entry.modified;
  return row;
}

// Decoding is most of a listing's own work in a vault whose entries carry
// rich data: it runs on several threads when there is much of it. Each
// thread rebuilds an area in a scratch record of its own, zero beyond its
// saved bytes, so that it decodes exactly as the record's own; its bytes
// are wiped afterwards.
void decode_all(const std::vector<SavedArea>& areas, Listing& rows) {
  constexpr size_t kBatch = 32;
  constexpr size_t kAreasPerThread = 512;
  constexpr size_t kMaxThreads = 8;
  run_in_batches(areas.size(), kBatch, kAreasPerThread, kMaxThreads,
                 [&]() -> BatchWork {
                   auto scratch = std::make_shared<EntryBox>(new_entry());
                   return [&areas, &rows, scratch](size_t first, size_t end) {
                     unsigned char* area = (*scratch)->extension_b;
                     for (size_t i = first; i < end; ++i) {
                       const WipedBytes& bytes = areas[i].bytes;
                       memcpy(area, bytes.data(), bytes.size());
                       RichBox rich = new_rich();
                       (void)decode_area(area, kAreaSize, *rich);
                       wipe_secret(area, bytes.size());
                       ListedEntry& row = rows[areas[i].row];
                       row.tags = std::move(rich->tags);
                       row.trashed = rich->trashed;
                     }
                   };
                 });
}

// Whether |entry| has |matcher|'s text in a field that |terms| looks in.
bool search_matches(const kess_entry& entry, const TextMatcher& matcher,
                    const SearchTerms& terms) {
  const std::pair<const char*, std::string_view> fields[] = {
      {"title", text_of(entry.title)},
      {"username", text_of(entry.username)},
      {"url", text_of(entry.url)},
      {"notes", text_of(entry.notes)},
  };
  for (const auto& [name, text] : fields) {
    bool searched = terms.field.empty() ? (std::string_view(name) != "notes" ||
                                           terms.with_notes)
                                        : terms.field == name;
    if (searched && matcher.found_in(text)) {
      return true;
    }
  }
  return false;
}

}  // namespace

Listing read_listing(VaultHandle vault, const ListingQuery& query) {
  return std::move(*vault).listing(query);
}

Listing build_listing(const Vault& records, const ListingQuery& query,
                      const std::function<void()>& records_read) {
  std::optional<TextMatcher> matcher;
  if (query.search) {
    matcher.emplace(query.search->text, query.search->ignore_case);
  }
  Listing listing;
  std::vector<SavedArea> areas;
  {
    RecordReader reader(records);
    listing.reserve(reader.size());
    for (size_t i = 0; i < reader.size(); ++i) {
      const kess_entry& entry = reader[i];
      ListedEntry& row = listing.emplace_back(plain_row(entry));
      // An area that does not begin with kess's magic is all zero or
      // another program's: either way it holds nothing a listing shows,
      // and most areas are all zero, which only reading all of one would
      // tell.
      const unsigned char* area = entry.extension_b;
      if (memcmp(area, kRichMagic, sizeof kRichMagic) == 0) {
        areas.push_back(SavedArea{
            i, WipedBytes(area, area + area_extent(area, kAreaSize))});
      }
      row.matched = matcher && search_matches(entry, *matcher, *query.search);
    }
  }
  // Nothing below needs the records, and letting them go (closing a
  // library vault wipes every record) takes as long as decoding: that runs
  // on a thread of its own meanwhile, joined before the listing is handed
  // out. Should the thread not start, they are let go here.
  std::jthread letting_go;
  if (records_read) {
    try {
      letting_go = std::jthread(records_read);
    } catch (const std::system_error&) {
      records_read();
    }
  }
  decode_all(areas, listing);
  return listing;
}

WipedVector<WipedString> Vault::titles(bool trash) && {
  Listing all = std::move(*this).listing({});
  WipedVector<WipedString> titles;
  for (ListedEntry& row : all) {
    if ((row.trashed != 0) == trash) {
      titles.push_back(std::move(row.title));
    }
  }
  return titles;
}

WipedVector<WipedString> read_titles(const Vault& records, bool trash) {
  WipedVector<WipedString> titles;
  RecordReader reader(records);
  for (size_t i = 0; i < reader.size(); ++i) {
    const kess_entry& entry = reader[i];
    if ((trashed_time(entry.extension_b, kAreaSize) != 0) == trash) {
      titles.push_back(text_copy(text_of(entry.title)));
    }
  }
  return titles;
}

ListedEntry listed_entry_of(const kess_entry& entry) {
  ListedEntry row = plain_row(entry);
  if (memcmp(entry.extension_b, kRichMagic, sizeof kRichMagic) == 0) {
    RichBox rich = new_rich();
    (void)decode_area(entry.extension_b, kAreaSize, *rich);
    row.tags = std::move(rich->tags);
    row.trashed = rich->trashed;
  }
  return row;
}

ListedRefs refs_of(const Listing& listing) {
  ListedRefs refs;
  refs.reserve(listing.size());
  for (const ListedEntry& row : listing) {
    refs.push_back(&row);
  }
  return refs;
}

size_t short_id_length(const Listing& listing) {
  std::vector<std::string_view> ids;
  ids.reserve(listing.size());
  for (const ListedEntry& row : listing) {
    ids.emplace_back(row.id);
  }
  return short_id_length(std::move(ids));
}

}  // namespace kess_cli
