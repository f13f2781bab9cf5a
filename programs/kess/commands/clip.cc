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
Secret totp_of(const kess_entry& entry) {
  return text_field(current_totp_code(entry));
}

}  // namespace

const std::vector<ClipField>& clip_fields() {
  static const std::vector<ClipField> fields = {
      {"password", password_of},
      {"username", username_of},
      {"url", url_of},
      {"totp", totp_of},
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

CommandRun add_clip(CommandSetup& command) {
  auto options = std::make_shared<ClipOptions>();
  CLI::App* clip = command.app;
  clip->description(
      "copy a field (the password unless --field) to the clipboard, and "
      "clear it after a while");
  add_vault(command, options->vault);
  add_id(command, options->id);
  clip->add_option("--field", options->field,
                   "the field to copy (default " +
                       std::string(clip_fields().front().name) + ")")
      ->type_name("NAME")
      ->check(CLI::IsMember(clip_field_names()));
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
  for (const ClipField& candidate : clip_fields()) {
    if (name == candidate.name) {
      field = &candidate;
    }
  }
  if (field == nullptr) {
    throw Failure(kExitUsage, "clip copies no field named " + name);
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
    value = field->value(*entry);
    title = for_terminal(text_of(entry->title));
  }
  if (value.empty()) {
    throw Failure(kExitUsage, "the " + name + " of \"" + title +
                                  "\" is empty; nothing copied");
  }
  copy_to_clipboard(tool, value);
  if (options.timeout > 0) {
    clear_clipboard_later(tool, value, options.timeout);
  }
  if (isatty(STDERR_FILENO)) {
    std::cerr << "kess: the " << name << " of \"" << title
              << "\" is on the clipboard"
              << (options.timeout > 0
                      ? ", cleared in " + std::to_string(options.timeout) +
                            " s if it is still there"
                      : "")
              << '\n';
  }
}

}  // namespace kess_cli
