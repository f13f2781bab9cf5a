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
                                   const EntryRefs& candidates) {
  std::string message = what + "; give more of an id:";
  for (const kess_entry* entry : candidates) {
    message += "\n  " + for_terminal(text_of(entry->id)) + "  " +
               for_terminal(text_of(entry->title));
  }
  throw Failure(kExitAmbiguous, message);
}

}  // namespace

const kess_entry& resolve_entry(const EntryRefs& candidates,
                                const std::string& given) {
  if (given.empty()) {
    throw Failure(kExitUsage, "the id or title is empty");
  }
  EntryRefs prefixed;
  EntryRefs titled;
  for (const kess_entry* entry : candidates) {
    std::string_view id = text_of(entry->id);
    if (id == given) {
      return *entry;
    }
    if (id.substr(0, given.size()) == given) {
      prefixed.push_back(entry);
    }
    if (text_of(entry->title) == given) {
      titled.push_back(entry);
    }
  }
  const std::string shown = for_terminal(given);
  if (prefixed.size() == 1) {
    return *prefixed.front();
  }
  if (prefixed.size() > 1) {
    refuse_ambiguous("the id " + shown + " is ambiguous; it begins " +
                         std::to_string(prefixed.size()) + " ids",
                     prefixed);
  }
  if (titled.size() == 1) {
    return *titled.front();
  }
  if (titled.size() > 1) {
    refuse_ambiguous("the title " + shown + " is ambiguous; " +
                         std::to_string(titled.size()) + " entries have it",
                     titled);
  }
  Secret folded = fold_case(given);
  EntryRefs folded_titles;
  for (const kess_entry* entry : candidates) {
    if (fold_case(text_of(entry->title)).view() == folded.view()) {
      folded_titles.push_back(entry);
    }
  }
  if (folded_titles.size() == 1) {
    return *folded_titles.front();
  }
  if (folded_titles.size() > 1) {
    refuse_ambiguous("the title " + shown + " is ambiguous in any case; " +
                         std::to_string(folded_titles.size()) +
                         " entries have it",
                     folded_titles);
  }
  throw Failure(kExitNotFound, "no entry has " + shown +
                                   " as its id, the start of its id, or its "
                                   "title");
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
