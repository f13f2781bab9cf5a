#include "entries/entry_lookup.h"

#include <string_view>
#include <unordered_map>

#include "cli/errors.h"
#include "entries/entry_fields.h"
#include "entries/text_fold.h"
#include "output/render.h"

namespace kess_cli {
namespace {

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
    if (found(entries[i]) && candidate(i)) {
      kept.push_back(i);
    }
  }
  return kept;
}

}  // namespace

size_t resolve_named(const std::vector<NamedEntry>& entries,
                     const std::string& given, const CandidateTest& candidate) {
  if (given.empty()) {
    throw Failure(kExitUsage, "the id or title is empty");
  }
  std::vector<size_t> exact = step(
      entries, candidate, [&](const NamedEntry& e) { return e.id == given; });
  if (!exact.empty()) {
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
  throw Failure(kExitNotFound, "no entry has " + shown +
                                   " as its id, the start of its id, or its "
                                   "title");
}

const kess_entry& resolve_entry(const EntryRefs& candidates,
                                const std::string& given) {
  std::vector<NamedEntry> entries;
  entries.reserve(candidates.size());
  for (const kess_entry* entry : candidates) {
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
    throw Failure(kExitDuplicate,
                  "the id " + for_terminal(id) + " is on " +
                      std::to_string(count) + " entries (" + titles + ") and " +
                      why + "; nothing changed. kess doctor " +
                      for_terminal(vault) +
                      " gives each but the first a new id of its own");
  }
}

}  // namespace kess_cli
