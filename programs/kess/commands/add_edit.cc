#include "commands/add_edit.h"

#include <string.h>
#include <unistd.h>

#include <iostream>
#include <memory>
#include <optional>

#include "cli/errors.h"
#include "commands/common.h"
#include "entries/entry_fields.h"
#include "output/render.h"
#include "rich/rich_entry.h"
#include "secrets/secret.h"
#include "vault/vault_access.h"

#include <CLI/CLI.hpp>

namespace kess_cli {
namespace {

// --generate with the generator options it unlocks, and the ways of giving
// an entry password, which exclude --generate.
CLI::Option* add_entry_password(CommandSetup& command, EntryChange& change) {
  CLI::Option* generate = command.app->add_flag("--generate", change.generate,
                                                "generate the entry password");
  for (CLI::Option* option : add_generator_options(command, change.generator)) {
    option->needs(generate);
  }
  add_secret_source(command, change.entry_password, "entry-password",
                    "entry password");
  command.app->get_option("--entry-password-file")->excludes(generate);
  command.app->get_option("--entry-password-fd")->excludes(generate);
  return generate;
}

void add_allow_duplicate(CommandSetup& command, EntryChange& change) {
  command.app->add_flag("--allow-duplicate", change.allow_duplicate,
                        "give the entry a title that a live entry has "
                        "already (refused otherwise)");
}

// The text options, checked before any password is asked.
void check_text_options(const TextFields& text) {
  if (text.title.given) {
    check_fits(text.title.text, KESS_TITLE_SIZE, "title");
  }
  if (text.username.given) {
    check_fits(text.username.text, KESS_USERNAME_SIZE, "username");
  }
  if (text.url.given) {
    check_fits(text.url.text, KESS_URL_SIZE, "url");
  }
  if (text.notes.given) {
    check_fits(text.notes.text, KESS_NOTES_SIZE, "notes");
  }
}

// A text field from a file or a descriptor, read before the vault is
// opened; empty when the field has no such source.
std::optional<Secret> read_text_field(const FieldOption& option, size_t size) {
  if (option.source.file.empty() && option.source.fd < 0) {
    return std::nullopt;
  }
  return read_text_input(option.source, size - 1);
}

template <size_t N>
void apply_text_option(const FieldOption& option,
                       const std::optional<Secret>& read, char (&field)[N],
                       const char* name) {
  if (read) {
    set_text(field, read->view(), name);
  } else if (option.given) {
    set_text(field, option.text, name);
  }
}

bool entry_password_given(const EntryChange& change) {
  return !change.entry_password.file.empty() || change.entry_password.fd >= 0;
}

// The password of a new or edited entry: generated, or read from its file,
// its descriptor, standard input or the terminal. When no option names a
// source and standard input is not a terminal, the password is its first
// line, as from a pipe (printf '%s\n' "$password" | kess add ...), unless
// the master password was read from there (--password-fd 0): then the
// terminal is asked, as before.
Secret entry_password_for(const VaultOptions& vault,
                          const EntryChange& change) {
  if (change.generate) {
    start_crypto();
    return generate(change.generator).password;
  }
  SecretSource source = change.entry_password;
  if (!entry_password_given(change) && vault.master.fd != STDIN_FILENO &&
      isatty(STDIN_FILENO) == 0) {
    source.fd = STDIN_FILENO;
  }
  return read_secret(source, "Password for the entry: ",
                     "Repeat the entry password: ", kMaxEntryPasswordLength);
}

// Everything add or edit reads for an entry besides the master password,
// read before the vault is opened: while kess waits for someone to type, no
// record of the vault is decrypted in its memory (the library's copies of
// them are not in pages kess can lock). The order is the order in which
// one descriptor may carry them: the entry password, the TOTP secret, the
// --set-secret values, then the text fields.
struct EntryInput {
  std::optional<Secret> password;
  RichSecrets rich;
  std::optional<Secret> title;
  std::optional<Secret> username;
  std::optional<Secret> url;
  std::optional<Secret> notes;
};

EntryInput read_entry_input(const VaultOptions& vault,
                            const EntryChange& change, bool new_password) {
  EntryInput input;
  if (new_password) {
    input.password = entry_password_for(vault, change);
  }
  input.rich = read_rich_secrets(change.rich);
  input.title = read_text_field(change.text.title, KESS_TITLE_SIZE);
  input.username = read_text_field(change.text.username, KESS_USERNAME_SIZE);
  input.url = read_text_field(change.text.url, KESS_URL_SIZE);
  input.notes = read_text_field(change.text.notes, KESS_NOTES_SIZE);
  return input;
}

void apply_text_options(const TextFields& text, const EntryInput& input,
                        kess_entry& entry) {
  apply_text_option(text.title, input.title, entry.title, "title");
  apply_text_option(text.username, input.username, entry.username, "username");
  apply_text_option(text.url, input.url, entry.url, "url");
  apply_text_option(text.notes, input.notes, entry.notes, "notes");
}

}  // namespace

CommandRun add_add(CommandSetup& command) {
  auto options = std::make_shared<AddOptions>();
  add_vault(command, options->vault);
  add_wait(command, options->vault);
  add_text_fields(command, options->change.text, true);
  add_allow_duplicate(command, options->change);
  add_entry_password(command, options->change);
  add_rich_options(command, options->change.rich, false);
  add_master_password(command, options->vault);
  return [options] { run_add(*options); };
}

CommandRun add_edit(CommandSetup& command) {
  auto options = std::make_shared<EditOptions>();
  CLI::App* edit = command.app;
  add_vault(command, options->vault);
  add_wait(command, options->vault);
  add_id(command, options->id);
  add_text_fields(command, options->change.text, false);
  add_allow_duplicate(command, options->change);
  CLI::Option* generate = add_entry_password(command, options->change);
  edit->add_flag("--ask-password", options->ask_password,
                 "ask for a new entry password on the terminal (or read it "
                 "from standard input when that is not one)")
      ->excludes(generate)
      ->excludes("--entry-password-file")
      ->excludes("--entry-password-fd");
  add_rich_options(command, options->change.rich, true);
  add_trash_lookup_flag(command, options->trash);
  add_master_password(command, options->vault);
  return [options] { run_edit(*options); };
}

void run_add(const AddOptions& options) {
  const EntryChange& change = options.change;
  check_text_options(change.text);
  check_rich_options(change.rich);
  if (change.generate) {
    check_generator(change.generator);
  }
  VaultKey master = master_for(options.vault);
  // The lock is held from here, so that no other writer starts between
  // the questions and the save; the vault is read after the questions.
  VaultWriter writer(options.vault.vault, options.vault.wait_seconds);
  EntryInput input = read_entry_input(options.vault, change, true);
  EntryBox entry = new_entry();
  new_id(*entry);
  set_text(entry->password, input.password->view(), "password");
  entry->created = entry->modified = kess_current_timestamp();
  update_rich(change.rich, input.rich, *entry);
  apply_text_options(change.text, input, *entry);
  VaultHandle vault = writer.open(master);
  if (!change.allow_duplicate) {
    refuse_taken_title(*vault, text_of(entry->title), options.vault.vault);
  }
  check_room_for_one_more(*vault);
  add_or_fail(*vault, *entry);
  // The id is out before the save, so a script that cannot learn it gets
  // an error and no entry it does not know about.
  std::cout << text_of(entry->id) << '\n';
  flush_stdout("; nothing saved");
  writer.commit(*vault);
}

void run_edit(const EditOptions& options) {
  const EntryChange& change = options.change;
  const TextFields& text = change.text;
  bool new_password =
      change.generate || options.ask_password || entry_password_given(change);
  if (!new_password && !text.title.given && !text.username.given &&
      !text.url.given && !text.notes.given &&
      !rich_change_requested(change.rich)) {
    throw Failure(kExitUsage,
                  "nothing to change; give --title, --username, --url, "
                  "--notes (or --username-file/-fd, --url-file/-fd, "
                  "--notes-file/-fd), --generate, --ask-password or "
                  "--entry-password-file/-fd, or a --tag, --untag, --totp, "
                  "--set, --set-secret or --unset");
  }
  check_text_options(text);
  check_rich_options(change.rich);
  if (change.generate) {
    check_generator(change.generator);
  }
  VaultKey master = master_for(options.vault);
  VaultWriter writer(options.vault.vault, options.vault.wait_seconds);
  EntryInput input = read_entry_input(options.vault, change, new_password);
  VaultHandle vault = writer.open(master);
  EntryBox entry =
      vault->find_to_change(options.id, options.trash, options.vault.vault);
  EntryBox before = new_entry();
  memcpy(before.get(), entry.get(), sizeof(kess_entry));
  if (input.password) {
    set_text(entry->password, input.password->view(), "password");
  }
  entry->modified = kess_current_timestamp();
  update_rich(change.rich, input.rich, *entry);
  apply_text_options(text, input, *entry);
  if (text.title.given && !change.allow_duplicate) {
    refuse_taken_title(*vault, text_of(entry->title), options.vault.vault,
                       text_of(entry->id));
  }
  keep_earlier_version(*entry, *before, entry->modified);
  check_status(vault->update_entry(*entry), "updating the entry");
  writer.commit(*vault);
}

}  // namespace kess_cli
