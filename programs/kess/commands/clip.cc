/*
 * Copies one field of one vault entry to the clipboard and, unless the timeout is 0, arranges for
 * it to be cleared later. A single table pairs each built-in field name with the function that
 * reads it from a record; the default field, the choices shown in the help and the lookup at run
 * time all come from that table. A name outside the table is looked up among the entry's custom
 * fields. The value is carried out of the vault's scope in a Secret, and the clipboard is written
 * only after that scope has ended.
 */
#include "commands/clip.h"

#include <unistd.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "cli/errors.h"
#include "commands/common.h"
#include "entries/entry_fields.h"
#include "output/render.h"
#include "rich/rich_entry.h"
#include "secrets/secret.h"
#include "sys/clipboard.h"
#include "vault/vault_access.h"

#include <CLI/CLI.hpp>

namespace kess_cli {
namespace {

// Copies the text into a Secret of its own, because the value is still needed once the entry it
// was read from is gone.
Secret text_field(std::string_view text) {
  Secret value;
  value.append(text);
  return value;
}

Secret password_of(const kess_entry& entry) {
  return text_field(text_of(entry.password));
}
Secret username_of(const kess_entry& entry) {
  return text_field(text_of(entry.username));
}
Secret url_of(const kess_entry& entry) {
  return text_field(text_of(entry.url));
}
Secret notes_of(const kess_entry& entry) {
  return text_field(text_of(entry.notes));
}
Secret totp_of(const kess_entry& entry) {
  return text_field(current_totp_code(entry));
}

}  // namespace

// The table is built on the first call and lives until the program ends, so run_clip may keep a
// pointer to one of its elements. The first element is the default field: reordering the list
// changes what a plain clip copies.
const std::vector<ClipField>& clip_fields() {
  static const std::vector<ClipField> fields = {
      {"password", password_of}, {"username", username_of}, {"url", url_of},
      {"notes", notes_of},       {"totp", totp_of},
  };
  return fields;
}

std::vector<std::string> clip_field_names() {
  std::vector<std::string> names;
  for (const ClipField& field : clip_fields()) {
    names.push_back(field.name);
  }
  return names;
}

namespace {

// Gives "NAME:{password,username,url,notes,totp}": the opening text goes before the first name,
// while choices is still empty, and a comma before each later one.
std::string field_choices() {
  std::string choices;
  for (const std::string& name : clip_field_names()) {
    choices += (choices.empty() ? "NAME:{" : ",") + name;
  }
  return choices + "}";
}

}  // namespace

CommandRun add_clip(CommandSetup& command) {
  // Shared with the returned callback, since the parser fills these options in after this function
  // has returned.
  auto options = std::make_shared<ClipOptions>();
  CLI::App* clip = command.app;
  add_vault(command, options->vault);
  add_id(command, options->id);
  clip->add_option("--field", options->field,
                   "the field to copy: password (the default), username, "
                   "url, notes, totp (the current code) or a custom field, "
                   "secret or not")
      // The record's own fields, listed as choices for completion; any
      // other name is a custom field.
      ->type_name(field_choices());
  clip->add_option("--timeout", options->timeout,
                   "clear the clipboard after SECONDS if it still holds the "
                   "field (default " +
                       std::to_string(kDefaultClipSeconds) + "; 0 keeps it)")
      ->type_name("SECONDS")
      ->check(CLI::Range(0u, kMaxClipSeconds));
  add_trash_lookup_flag(command, options->trash);
  add_master_password(command, options->vault);
  return [options] { run_clip(*options); };
}

void run_clip(const ClipOptions& options) {
  const std::string name =
      options.field.empty() ? clip_fields().front().name : options.field;
  const ClipField* field = nullptr;
  // Names must match exactly, case included. A built-in name wins, so a custom field also called
  // "url" is not reached from here.
  for (const ClipField& candidate : clip_fields()) {
    if (name == candidate.name) {
      field = &candidate;
    }
  }
  // Before the password is asked: a session without a clipboard fails
  // at once.
  ClipboardTool tool = find_clipboard_tool();
  Secret value;
  std::string title;
  {
    // The vault is closed, and every record wiped, before anything is
    // copied: the process that clears the clipboard later starts as a
    // copy of this one.
    VaultHandle vault = open_for(options.vault);
    EntryBox entry = vault->find(options.id, options.trash);
    title = for_terminal(text_of(entry->title));
    if (field != nullptr) {
      value = field->value(*entry);
    } else {
      // A name that is none of the record's own fields is a custom field.
      RichBox rich = read_rich(*entry);
      const CustomField* custom = rich->field(name);
      if (custom == nullptr) {
        throw Failure(kExitUsage, "\"" + title + "\" has no field named " +
                                      for_terminal(name) + "; nothing copied");
      }
      value.append(std::string_view(custom->value));
    }
  }
  // Covers built-in and custom fields alike, and leaves what is on the clipboard in place instead
  // of replacing it with nothing.
  if (value.empty()) {
    throw Failure(kExitUsage, "the " + name + " of \"" + title +
                                  "\" is empty; nothing copied");
  }
  copy_to_clipboard(tool, value);
  if (options.timeout > 0) {
    clear_clipboard_later(tool, value, options.timeout);
  }
  // Printed only when standard error is a terminal, so scripts that redirect it get no message on
  // success.
  if (isatty(STDERR_FILENO)) {
    std::cerr << "the " << name << " of \"" << title << "\" in "
              << for_terminal(options.vault.vault) << " is on the clipboard"
              << (options.timeout > 0
                      ? ", cleared in " + std::to_string(options.timeout) +
                            " s if it is still there"
                      : "")
              << '\n';
  }
}

}  // namespace kess_cli
