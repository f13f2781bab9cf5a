#include "commands/list.h"

#include <memory>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "cli/errors.h"
#include "commands/common.h"
#include "entries/entry_fields.h"
#include "entries/text_fold.h"
#include "output/render.h"
#include "output/rich_render.h"
#include "vault/listing.h"
#include "vault/trash.h"

#include <CLI/CLI.hpp>

namespace kess_cli {
namespace {

TrashSide side_of(bool trash, bool all) {
  return all ? TrashSide::kBoth : trash ? TrashSide::kTrash : TrashSide::kLive;
}

}  // namespace

CommandRun add_ls(CommandSetup& command) {
  auto options = std::make_shared<ListOptions>();
  add_vault(command, options->vault);
  add_json(command, options->json);
  command.app->add_option("--tag", options->tag, "only the entries tagged T")
      ->type_name("T");
  add_trash_flag(command, options->trash);
  add_all_flag(command, options->all);
  add_master_password(command, options->vault);
  return [options] { run_ls(*options); };
}

CommandRun add_search(CommandSetup& command) {
  auto options = std::make_shared<SearchOptions>();
  CLI::App* search = command.app;
  add_vault(command, options->vault);
  search->add_option("TEXT", options->text, "the text to look for")
      ->required()
      ->type_name("");
  search->add_flag("--ignore-case", options->ignore_case,
                   "match in any case (Unicode case folding)");
  CLI::Option* search_field =
      search
          ->add_option("--field", options->field,
                       "look in this field only: title, username, url or "
                       "notes")
          ->type_name("NAME")
          ->check(CLI::IsMember({"title", "username", "url", "notes"}));
  search
      ->add_flag("--notes", options->with_notes,
                 "look in the notes too, not only title, username and url")
      ->excludes(search_field);
  add_json(command, options->json);
  add_trash_flag(command, options->trash);
  add_all_flag(command, options->all);
  add_master_password(command, options->vault);
  return [options] { run_search(*options); };
}

void run_ls(const ListOptions& options) {
  Listing all = read_listing(open_for(options.vault));
  ListedRefs rows =
      listed_on(refs_of(all), side_of(options.trash, options.all), options.tag);
  if (options.json) {
    print_json_rich_list(rows);
  } else {
    print_table(rows, short_id_length(all), options.all);
  }
}

void run_search(const SearchOptions& options) {
  VaultHandle vault = open_for(options.vault);
  // With no option, the fields and the test are kess_vault_search's: title,
  // username and url, byte for byte.
  ListingQuery query;
  query.search = SearchTerms{options.text, options.ignore_case, options.field,
                             options.with_notes};
  Listing all = read_listing(std::move(vault), query);
  TextMatcher matcher(options.text, options.ignore_case);
  // The matches and the entries that share an id with one and, unless one
  // field was named, the entries with a matching tag, in vault order.
  std::unordered_set<std::string_view> matched_ids;
  for (const ListedEntry& entry : all) {
    if (entry.matched) {
      matched_ids.insert(entry.id);
    }
  }
  ListedRefs rows;
  for (const ListedEntry& entry : all) {
    bool hit = matched_ids.count(entry.id) > 0;
    if (!hit && options.field.empty()) {
      for (const WipedString& tag : entry.tags) {
        hit = hit || matcher.found_in(tag);
      }
    }
    if (hit) {
      rows.push_back(&entry);
    }
  }
  rows = listed_on(rows, side_of(options.trash, options.all), "");
  if (options.json) {
    print_json_rich_list(rows);
  } else if (!rows.empty()) {
    // Short ids as long as ls shows them, so that each one still works.
    // No match prints nothing, as for any other refusal.
    print_table(rows, short_id_length(all), options.all);
  }
  if (rows.empty()) {
    // As grep: no match is its own exit code, after the (empty) output.
    throw Failure(kExitNoMatch,
                  "no entry matches " + for_terminal(options.text));
  }
}

}  // namespace kess_cli
