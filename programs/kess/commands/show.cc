/*
 * Prints one entry as a single raw field, as JSON or as readable text. add_show declares the
 * options and returns a callback that runs run_show once they are parsed; run_show opens the
 * vault, finds the entry and picks the output form.
 */
#include "commands/show.h"

#include <algorithm>
#include <memory>

#include "commands/common.h"
#include "entries/entry_fields.h"
#include "output/render.h"
#include "output/rich_render.h"
#include "vault/vault_access.h"

#include <CLI/CLI.hpp>

namespace kess_cli {

CommandRun add_show(CommandSetup& command) {
  auto options = std::make_shared<ShowOptions>();
  CLI::App* show = command.app;
  show->description("print one entry, its password masked unless --reveal");
  add_vault(command, options->vault);
  add_id(command, options->id);
  show->add_flag("--reveal", options->reveal, "print the password too");
  CLI::Option* field =
      show->add_option("--field", options->field,
                       "print only this field's raw text (password "
                       "included), a custom field's value, or totp: the "
                       "current code")
          ->type_name("NAME");
  show->add_flag("--history", options->history,
                 "list the earlier passwords too");
  add_trash_lookup_flag(command, options->trash);
  add_json(command, options->json);
  // get_option throws for an option not yet declared, so this has to stay after add_json.
  field->excludes(show->get_option("--json"));
  add_master_password(command, options->vault);
  return [options] { run_show(*options); };
}

void run_show(const ShowOptions& options) {
  VaultHandle vault = open_for(options.vault);
  EntryBox found = vault->find(options.id, options.trash);
  const kess_entry& entry = *found;
  ShowParts parts{options.reveal, options.history};
  if (!options.field.empty()) {
    // Built-in names are tested first, so a custom field of the same name cannot hide one. Other
    // names go to print_rich_field, and print_field receives those it does not print. Neither path
    // looks at --reveal.
    if (std::find(field_names().begin(), field_names().end(), options.field) !=
            field_names().end() ||
        !print_rich_field(entry, options.field)) {
      print_field(entry, options.field);
    }
  } else if (options.json) {
    print_json_full_entry(entry, parts);
  } else {
    // print_entry takes no history flag; the earlier passwords are requested through parts in
    // print_rich.
    print_entry(entry, options.reveal);
    print_rich(entry, parts);
  }
}

}  // namespace kess_cli
