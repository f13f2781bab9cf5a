/*
 * Stores files inside a vault entry as attachments, lists them, writes them out again and removes
 * them. Attachments live in the entry's rich data, which has a fixed capacity, so the code keeps
 * measuring the room left. The two changing commands follow one path: check the name, get the
 * master key, take the writer, open the vault, change a decoded copy of the rich data, then hand
 * it to save_change, which stores and commits it. The reading command takes no writer and checks
 * its output target before the vault is opened.
 */
#include "commands/attach.h"

#include "kessarin.h"

#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <memory>

#include "cli/errors.h"
#include "commands/common.h"
#include "entries/entry_fields.h"
#include "output/render.h"
#include "rich/rich_entry.h"
#include "sys/io.h"
#include "sys/private_file.h"
#include "vault/vault_access.h"

#include <CLI/CLI.hpp>

namespace kess_cli {
namespace {

// No attachment can be larger than an empty area holds.
constexpr size_t kMostAnAreaHolds = rich_capacity(KESS_EXTENSION_B_SIZE);

std::string bytes_text(size_t bytes) {
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

// "report.pdf, keys.txt", or "none", for messages.
std::string attachment_names(const RichData& rich) {
  std::string names;
  for (const Attachment& attachment : rich.attachments) {
    names += (names.empty() ? "" : ", ") + for_terminal(attachment.name);
  }
  return names.empty() ? "none" : names;
}

void add_attachment_name(CommandSetup& command, std::string& name) {
  command.app->add_option("NAME", name, "the attachment's name")
      ->required()
      ->type_name("");
}

// Refuses a name the encoding would refuse, before any password is asked.
void check_attachment_name(const std::string& name) {
  // A scratch rich data holding just this name and no content goes through the general limit
  // check, so the rules for names are not repeated here. Whether the real content fits depends on
  // the entry and is settled later, in run_attach.
  RichBox alone = new_rich();
  alone->attachments.push_back({WipedString(name), WipedString()});
  refuse_past_limits(*alone, "", "; nothing saved");
}

// The attachment of |rich| named |name|, or the end of its attachments.
WipedVector<Attachment>::iterator attachment_named(RichData& rich,
                                                   std::string_view name) {
  return std::find_if(
      rich.attachments.begin(), rich.attachments.end(),
      [&](const Attachment& a) { return std::string_view(a.name) == name; });
}

// Returns the exception for the caller to throw. The message lists the names the entry does have,
// so that a misspelt one is easy to spot.
Failure no_such_attachment(const kess_entry& entry, const RichData& rich,
                           const std::string& name) {
  return Failure(kExitNotFound,
                 "entry " + entry_name(entry) + " has no attachment " +
                     for_terminal(name) +
                     " (its attachments: " + attachment_names(rich) + ")");
}

// Whether |data| may go to a terminal as it is: UTF-8 text whose lines
// hold nothing that for_terminal would escape.
bool shows_as_text(std::string_view data) {
  // Each round takes one line off the front, so the newlines themselves are never put to
  // for_terminal. For "a\nb" the lines tested are "a" and "b"; a final newline leaves nothing more
  // to test, and empty data counts as text.
  while (!data.empty()) {
    size_t end = data.find('\n');
    std::string_view line = data.substr(0, end);
    if (for_terminal(line) != line) {
      return false;
    }
    data = end == std::string_view::npos ? "" : data.substr(end + 1);
  }
  return true;
}

// The order matters: the rich data must be in |entry| before update_entry passes the entry to the
// vault, and the commit comes last, so a failure in an earlier step leaves the vault file as it
// was.
void save_change(VaultWriter& writer, Vault& vault, kess_entry& entry,
                 const RichData& rich) {
  entry.modified = kess_current_timestamp();
  store_rich(entry, rich);
  check_status(vault.update_entry(entry), "updating the entry");
  writer.commit(vault);
}

}  // namespace

CommandRun add_attach(CommandSetup& command) {
  auto options = std::make_shared<AttachOptions>();
  CLI::App* attach = command.app;
  add_vault(command, options->vault);
  add_wait(command, options->vault);
  add_id(command, options->id);
  // Positional arguments are filled in the order they are registered, so moving this line above
  // the helpers would change the command line.
  attach->add_option("FILE", options->file, "the file to attach")
      ->required()
      ->type_name("");
  attach
      ->add_option("--name", options->name,
                   "the attachment's name (default: the file's name)")
      ->type_name("N");
  attach->add_flag("--replace", options->replace,
                   "replace an attachment of the same name");
  add_master_password(command, options->vault);
  return [options] { run_attach(*options); };
}

CommandRun add_attachment(CommandSetup& command) {
  auto options = std::make_shared<AttachmentOptions>();
  CLI::App* attachment = command.app;
  add_vault(command, options->vault);
  add_id(command, options->id);
  // Not required, unlike the NAME of detach: leaving it out selects the listing in run_attachment.
  attachment
      ->add_option("NAME", options->name,
                   "the attachment's name; none: list them")
      ->type_name("");
  attachment
      ->add_option("--output", options->output,
                   "write it to a new file F, readable by its owner only")
      ->type_name("F");
  attachment
      ->add_flag("--force", options->force,
                 "let --output replace a file (never a vault file)")
      ->needs("--output");
  // There is no add_wait for this command, as it only reads and never competes for the writer's
  // lock.
  add_master_password(command, options->vault);
  return [options] { run_attachment(*options); };
}

CommandRun add_detach(CommandSetup& command) {
  auto options = std::make_shared<DetachOptions>();
  add_vault(command, options->vault);
  add_wait(command, options->vault);
  add_id(command, options->id);
  add_attachment_name(command, options->name);
  add_master_password(command, options->vault);
  return [options] { run_detach(*options); };
}

// Checks that need no vault come first: a bad name or an unreadable or oversized file is refused
// before the master password is asked for. The entry's own limits can only be tested once the
// vault is open.
void run_attach(const AttachOptions& options) {
  // The default is what follows the last slash: "docs/report.pdf" becomes "report.pdf". Without a
  // slash, find_last_of returns npos, and adding 1 wraps it to 0, so the whole path is the name.
  std::string name = options.name.value_or(
      options.file.substr(options.file.find_last_of('/') + 1));
  check_attachment_name(name);
  Secret data;
  try {
    data = read_whole_file(options.file, kMostAnAreaHolds);
  } catch (const Failure& failure) {
    // Only the too-long failure is reworded, to name the limit that applies here; any other
    // failure passes through unchanged.
    if (failure.exit_code() != kExitTooLong) {
      throw;
    }
    throw Failure(kExitTooLong, for_terminal(options.file) + " is over " +
                                    bytes_text(kMostAnAreaHolds) +
                                    ", the most the rich data of an entry "
                                    "holds; nothing saved");
  }
  // The key is obtained before the writer takes its lock, so other writers are not kept waiting
  // while someone types a password.
  VaultKey master = master_for(options.vault);
  VaultWriter writer(options.vault.vault, options.vault.wait_seconds);
  VaultHandle vault = writer.open(master);
  EntryBox entry =
      vault->find_to_change(options.id, false, options.vault.vault);
  RichBox rich = rich_for_change(*entry, "the attachment");
  auto same_name = attachment_named(*rich, name);
  if (same_name != rich->attachments.end()) {
    if (!options.replace) {
      throw Failure(kExitDuplicate,
                    "entry " + entry_name(*entry) + " has an attachment " +
                        for_terminal(name) +
                        " already (--replace replaces it, --name gives "
                        "another name); nothing saved");
    }
    // The old attachment goes before the room is measured, so its space counts as free: with 300
    // bytes left, a 1200-byte file can still replace a 1000-byte one. Only the decoded copy has
    // changed so far, so the refusal below loses nothing.
    rich->attachments.erase(same_name);
  }
  // The name is passed in because it takes up space as well, so a shorter name may leave more room
  // for the data.
  size_t room = attachment_room(*rich, name);
  if (data.size() > room) {
    throw Failure(kExitTooLong, for_terminal(options.file) + " is " +
                                    bytes_text(data.size()) + "; entry " +
                                    entry_name(*entry) + " has room for " +
                                    bytes_text(room) + " (named " +
                                    for_terminal(name) + "); nothing saved");
  }
  rich->attachments.push_back({WipedString(name), WipedString(data.view())});
  size_t left = rich_room_left(*rich);
  save_change(writer, *vault, *entry, *rich);
  std::cout << "attached " << for_terminal(name) << " ("
            << bytes_text(data.size()) << ") to " << entry_name(*entry) << "; "
            << bytes_text(left) << " of room left\n";
}

void run_attachment(const AttachmentOptions& options) {
  PrivateFileOptions file_options{options.force, false};
  // Both checks run before the vault is opened, so a bad target costs no password. The vault
  // itself is refused as a target even with --force.
  if (!options.output.empty()) {
    if (same_file(options.vault.vault, options.output)) {
      throw Failure(kExitUsage, for_terminal(options.output) +
                                    " is the vault itself; nothing written");
    }
    check_private_file_target(options.output, file_options);
  }
  VaultHandle vault = open_for(options.vault);
  EntryBox entry = vault->find(options.id, false);
  RichBox rich = rich_to_read(*entry, "attachment");
  if (options.name.empty()) {
    // Widths are taken from the escaped names, since those are what gets printed. For "keys.txt"
    // and "report.pdf" the width is 10, so they are padded with 4 and 2 spaces. No name exceeds
    // the width, which keeps the unsigned subtraction from wrapping.
    size_t width = 4;
    for (const Attachment& attachment : rich->attachments) {
      width = std::max(width, for_terminal(attachment.name).size());
    }
    for (const Attachment& attachment : rich->attachments) {
      std::string name = for_terminal(attachment.name);
      std::cout << name << std::string(width + 2 - name.size(), ' ')
                << bytes_text(attachment.data.size()) << '\n';
    }
    std::cout << "room left " << bytes_text(rich_room_left(*rich)) << '\n';
    return;
  }
  const Attachment* found = rich->attachment(options.name);
  if (found == nullptr) {
    throw no_such_attachment(*entry, *rich, options.name);
  }
  if (!options.output.empty()) {
    write_private_file(options.output, found->data, file_options);
    return;
  }
  // Only a terminal is protected from raw bytes; a pipe or a redirected file gets the content
  // whatever it holds, as does --output above.
  if (isatty(STDOUT_FILENO) && !shows_as_text(found->data)) {
    throw Failure(kExitUsage, "attachment " + for_terminal(options.name) +
                                  " is not plain text, which kess does not "
                                  "write to a terminal; --output F writes "
                                  "it to a file");
  }
  write_stdout_direct(found->data);
}

void run_detach(const DetachOptions& options) {
  check_attachment_name(options.name);
  VaultKey master = master_for(options.vault);
  VaultWriter writer(options.vault.vault, options.vault.wait_seconds);
  VaultHandle vault = writer.open(master);
  EntryBox entry =
      vault->find_to_change(options.id, false, options.vault.vault);
  RichBox rich = rich_for_change(*entry, "the detach");
  auto found = attachment_named(*rich, options.name);
  // A missing name ends the command before save_change, so the vault is not written and the entry
  // keeps its modification time.
  if (found == rich->attachments.end()) {
    throw no_such_attachment(*entry, *rich, options.name);
  }
  rich->attachments.erase(found);
  // Measured after the erase, so the figure includes the space just freed. It is printed only
  // after the save, so the message never announces a change that failed to commit.
  size_t left = rich_room_left(*rich);
  save_change(writer, *vault, *entry, *rich);
  std::cout << "detached " << for_terminal(options.name) << " from "
            << entry_name(*entry) << "; " << bytes_text(left)
            << " of room left\n";
}

}  // namespace kess_cli
