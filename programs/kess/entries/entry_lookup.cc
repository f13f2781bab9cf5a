/*
 * Turns the text a user typed into one entry, or throws a Failure that says why it cannot.
 * resolve_entry copies the records into id and title views and passes them to resolve_named, which
 * runs step once per rule with a different test and ends at the first rule that finds anything.
 * The views own nothing, so the text behind them must stay alive during the call. When every rule
 * comes up empty, near_titles supplies suggestions for the message only; a near title is never
 * picked. refuse_shared_ids stands apart: it is a check to run before a change is written.
 */
#include "entries/entry_lookup.h"

#include <algorithm>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "cli/errors.h"
#include "entries/entry_fields.h"
#include "entries/text_fold.h"
#include "output/render.h"

namespace kess_cli {
namespace {

// |candidates| holds indexes into |entries|. Because this never returns, resolve_named needs no
// return after calling it.
[[noreturn]] void refuse_ambiguous(const std::string& what,
                                   const std::vector<NamedEntry>& entries,
                                   const std::vector<size_t>& candidates) {
  std::string message = what + "; give more of an id:";
  for (size_t i : candidates) {
    message += "\n  " + for_terminal(entries[i].id) + "  " +
               for_terminal(entries[i].title);
  }
  throw Failure(kExitAmbiguous, message);
}

// The entries that |found| picks out and |candidate| accepts, in order.
template <typename Found>
std::vector<size_t> step(const std::vector<NamedEntry>& entries,
                         const CandidateTest& candidate, Found found) {
  std::vector<size_t> kept;
  for (size_t i = 0; i < entries.size(); ++i) {
    // |found| must stay on the left: |candidate| may be costly and is promised only the entries
    // that a step finds.
    if (found(entries[i]) && candidate(i)) {
      kept.push_back(i);
    }
  }
  return kept;
}

// Bytes outside A to Z, those of multi-byte UTF-8 characters included, pass unchanged, so near
// matching works on bytes and folds less than fold_case does.
char lower_ascii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The edit distance of |a| and |b| in ASCII letters of any case, or
// |bound| + 1 once it is known to pass |bound|.
size_t edit_distance(std::string_view a, std::string_view b, size_t bound) {
  // The sizes are unsigned, so the smaller is taken from the larger. Each insertion or removal
  // changes the length by one, so the distance is at least this gap.
  size_t gap = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
  if (gap > bound) {
    return bound + 1;
  }
  // One row of the usual table is enough: after pass i, row[j] is the distance between the first i
  // bytes of |a| and the first j of |b|. It starts as 0, 1, 2 and so on, the insertions that build
  // |b| from nothing.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) {
    row[j] = j;
  }
  for (size_t i = 1; i <= a.size(); ++i) {
    // Keeps the previous row's value at j - 1, which the inner loop has already overwritten by the
    // time it is needed.
    size_t diagonal = row[0];
    row[0] = i;
    size_t smallest = row[0];
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t above = row[j];
      size_t change = lower_ascii(a[i - 1]) == lower_ascii(b[j - 1]) ? 0 : 1;
      // The cheapest of removing a byte of |a|, inserting one of |b|, or changing one into the
      // other. For "cat" and "cart" the last row is 3 2 1 1 1, so the distance is 1.
      row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + change});
      diagonal = above;
      smallest = std::min(smallest, row[j]);
    }
    // The smallest value of a row never falls in a later row, so the result can no longer come
    // back within |bound|.
    if (smallest > bound) {
      return bound + 1;
    }
  }
  return row[b.size()];
}

bool contains_any_case(std::string_view text, std::string_view part) {
  return !part.empty() && std::search(text.begin(), text.end(), part.begin(),
                                      part.end(), [](char x, char y) {
                                        return lower_ascii(x) == lower_ascii(y);
                                      }) != text.end();
}

// At most five titles near |given|, the nearest first: titles that hold it
// or that it holds, then those a few edits from it.
std::vector<size_t> near_titles(const std::vector<NamedEntry>& entries,
                                std::string_view given,
                                const CandidateTest& candidate) {
  constexpr size_t kShown = 5;
  // A third of the typed length, but at least 2: 4 bytes allow 2 edits, 12 allow 4.
  size_t bound = std::max<size_t>(2, given.size() / 3);
  std::vector<std::tuple<size_t, std::string_view, size_t>> near;
  for (size_t i = 0; i < entries.size(); ++i) {
    std::string_view title = entries[i].title;
    // Without this, a typed text of one or two bytes would count as near every empty title.
    if (title.empty()) {
      continue;
    }
    size_t distance =
        contains_any_case(title, given) || contains_any_case(given, title)
            ? 0
            : edit_distance(given, title, bound);
    if (distance <= bound) {
      near.emplace_back(distance, title, i);
    }
  }
  // Sorts by distance, then title, then index, so the suggestions do not depend on the order of
  // entries with different titles.
  std::sort(near.begin(), near.end());
  std::vector<size_t> shown;
  for (const auto& [distance, title, i] : near) {
    // clang 14 cannot capture a structured binding in a lambda, so the
    // lambda takes a plain copy of the view.
    std::string_view near_title = title;
    bool repeated = std::any_of(shown.begin(), shown.end(), [&](size_t s) {
      return entries[s].title == near_title;
    });
    // |candidate| is asked last, and only until five titles are shown. If it rejects one entry,
    // another with the same title can still supply it.
    if (!repeated && candidate(i)) {
      shown.push_back(i);
    }
    if (shown.size() == kShown) {
      break;
    }
  }
  return shown;
}

}  // namespace

size_t resolve_named(const std::vector<NamedEntry>& entries,
                     const std::string& given, const CandidateTest& candidate) {
  // An empty text is the start of every id, so the prefix step would match everything.
  if (given.empty()) {
    throw Failure(kExitUsage, "the id or title is empty");
  }
  std::vector<size_t> exact = step(
      entries, candidate, [&](const NamedEntry& e) { return e.id == given; });
  if (!exact.empty()) {
    // An exact id wins even where it also begins a longer one: "ab" finds "ab" beside "abc". If
    // several entries share the id, the first is taken.
    return exact.front();
  }
  const std::string shown = for_terminal(given);
  std::vector<size_t> prefixed =
      step(entries, candidate, [&](const NamedEntry& e) {
        return e.id.substr(0, given.size()) == given;
      });
  if (prefixed.size() == 1) {
    return prefixed.front();
  }
  if (prefixed.size() > 1) {
    refuse_ambiguous("the id " + shown + " is ambiguous; it begins " +
                         std::to_string(prefixed.size()) + " ids",
                     entries, prefixed);
  }
  std::vector<size_t> titled =
      step(entries, candidate,
           [&](const NamedEntry& e) { return e.title == given; });
  if (titled.size() == 1) {
    return titled.front();
  }
  if (titled.size() > 1) {
    refuse_ambiguous("the title " + shown + " is ambiguous; " +
                         std::to_string(titled.size()) + " entries have it",
                     entries, titled);
  }
  // Reached only when no title matches byte for byte: with "Bank" and "bank" stored, typing "Bank"
  // finds one entry, while "BANK" is refused as ambiguous.
  Secret folded = fold_case(given);
  std::vector<size_t> folded_titles =
      step(entries, candidate, [&](const NamedEntry& e) {
        return fold_case(e.title).view() == folded.view();
      });
  if (folded_titles.size() == 1) {
    return folded_titles.front();
  }
  if (folded_titles.size() > 1) {
    refuse_ambiguous("the title " + shown + " is ambiguous in any case; " +
                         std::to_string(folded_titles.size()) +
                         " entries have it",
                     entries, folded_titles);
  }
  std::string message =
      "no entry has " + shown + " as its id, the start of its id, or its title";
  std::vector<size_t> near = near_titles(entries, given, candidate);
  for (size_t n = 0; n < near.size(); ++n) {
    message += std::string(n == 0 ? "; nearest titles: " : ", ") + "\"" +
               for_terminal(entries[near[n]].title) + "\"";
  }
  throw Failure(kExitNotFound,
                message +
                    "; kess search TEXT finds entries by part of a "
                    "title, username or url");
}

const kess_entry& resolve_entry(const EntryRefs& candidates,
                                const std::string& given) {
  std::vector<NamedEntry> entries;
  entries.reserve(candidates.size());
  for (const kess_entry* entry : candidates) {
    // Keeps the order of |candidates|, so the index from resolve_named is valid there too.
    entries.push_back({text_of(entry->id), text_of(entry->title)});
  }
  return *candidates[resolve_named(entries, given,
                                   [](size_t) { return true; })];
}

void refuse_shared_ids(const EntryList& all, const EntryRefs& changed,
                       const std::string& vault, const std::string& why) {
  std::unordered_map<std::string_view, size_t> holders;
  for (const kess_entry& entry : all) {
    ++holders[text_of(entry.id)];
  }
  for (const kess_entry* entry : changed) {
    std::string_view id = text_of(entry->id);
    // An id that |all| does not hold is counted as 0 here and passes like a unique one.
    size_t count = holders[id];
    if (count < 2) {
      continue;
    }
    std::string titles;
    for (const kess_entry& holder : all) {
      if (text_of(holder.id) == id) {
        titles += (titles.empty() ? "\"" : ", \"") +
                  for_terminal(text_of(holder.title)) + "\"";
      }
    }
    // Stops at the first shared id. The message says that nothing changed, so the call has to come
    // before any write.
    throw Failure(kExitDuplicate,
                  "the id " + for_terminal(id) + " is on " +
                      std::to_string(count) + " entries (" + titles + ") and " +
                      why + "; nothing changed. kess doctor " +
                      for_terminal(vault) +
                      " gives each but the first a new id of its own");
  }
}

}  // namespace kess_cli
