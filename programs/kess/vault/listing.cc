#include "vault/listing.h"

#include <sched.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <exception>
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

// Decodes |areas[i]| into its row for every i that |next| hands out. Each
// area is rebuilt in |scratch|, zero beyond its saved bytes, so that it
// decodes exactly as the record's own; its bytes are wiped afterwards.
void decode_saved(const std::vector<SavedArea>& areas,
                  std::atomic<size_t>& next, Listing& rows) {
  constexpr size_t kBatch = 32;
  EntryBox scratch = new_entry();
  unsigned char* area = scratch->extension_b;
  for (;;) {
    size_t first = next.fetch_add(kBatch);
    if (first >= areas.size()) {
      return;
    }
    for (size_t i = first; i < std::min(first + kBatch, areas.size()); ++i) {
      const WipedBytes& bytes = areas[i].bytes;
      memcpy(area, bytes.data(), bytes.size());
      RichBox rich = new_rich();
      (void)decode_area(area, kAreaSize, *rich);
      wipe_secret(area, bytes.size());
      ListedEntry& row = rows[areas[i].row];
      row.tags = std::move(rich->tags);
      row.trashed = rich->trashed;
    }
  }
}

// The CPUs this process may run on.
size_t usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) {
    return 1;
  }
  return static_cast<size_t>(std::max(CPU_COUNT(&set), 1));
}

// Decoding is most of a listing's own work in a vault whose entries carry
// rich data: it runs on several threads when there is much of it, each
// taking batches of areas as it goes. Every thread is joined before this
// returns, and the first failure of any is the one thrown.
void decode_all(const std::vector<SavedArea>& areas, Listing& rows) {
  constexpr size_t kAreasPerThread = 512;
  constexpr size_t kMaxThreads = 8;
  size_t threads = std::min(
      {usable_cpus(), kMaxThreads, areas.size() / kAreasPerThread + 1});
  std::atomic<size_t> next{0};
  std::vector<std::exception_ptr> failures(threads);
  {
    std::vector<std::jthread> helpers;
    for (size_t t = 1; t < threads; ++t) {
      try {
        helpers.emplace_back([&, t] {
          try {
            decode_saved(areas, next, rows);
          } catch (...) {
            failures[t] = std::current_exception();
          }
        });
      } catch (const std::system_error&) {
        break;  // fewer threads: this one decodes what is left
      }
    }
    try {
      decode_saved(areas, next, rows);
    } catch (...) {
      failures[0] = std::current_exception();
    }
  }
  for (const std::exception_ptr& failure : failures) {
    if (failure) {
      std::rethrow_exception(failure);
    }
  }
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
