#include "commands/commands.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "cli/errors.h"
#include "entries/entry_fields.h"
#include "entries/entry_lookup.h"
#include "entries/text_fold.h"
#include "formats/csv_dialects.h"
#include "formats/csv_entries.h"
#include "formats/csv_export.h"
#include "formats/import_rich.h"
#include "formats/json_entries.h"
#include "output/render.h"
#include "output/rich_render.h"
#include "rich/rich_entry.h"
#include "secrets/secret.h"
#include "sys/file_util.h"
#include "sys/private_file.h"
#include "vault/listing.h"
#include "vault/trash.h"
#include "vault/vault_access.h"

namespace kess_cli {
namespace {

// Longest master password read; the library takes any length, but an
// endless input must not fill the memory.
constexpr size_t kMaxMasterPassword = 65535;
// Largest CSV file that import reads.
constexpr size_t kMaxCsvBytes = size_t{256} << 20;

Secret read_master(const Request& request) {
  return read_secret(
      request.master,
      "Master password for " + for_terminal(request.vault) + ": ", "",
      kMaxMasterPassword);
}

// A master password for a new vault: typed twice on a terminal, not empty.
Secret read_new_master(const SecretSource& source, const std::string& vault) {
  Secret password =
      read_secret(source, "New master password for " + vault + ": ",
                  "Repeat the new master password: ", kMaxMasterPassword);
  if (password.empty()) {
    throw Failure(kExitUsage, "the master password is empty; nothing done");
  }
  return password;
}

}  // namespace

// Commands that change the vault read the master password before they take
// the lock, so that no other writer waits while it is typed.
Secret master_for(const Request& request) {
  check_vault_readable(request.vault);
  return read_master(request);
}

namespace {

// The text options, checked before any password is asked.
void check_text_options(const Request& request) {
  if (request.title.given) {
    check_fits(request.title.text, KESS_TITLE_SIZE, "title");
  }
  if (request.username.given) {
    check_fits(request.username.text, KESS_USERNAME_SIZE, "username");
  }
  if (request.url.given) {
    check_fits(request.url.text, KESS_URL_SIZE, "url");
  }
  if (request.notes.given) {
    check_fits(request.notes.text, KESS_NOTES_SIZE, "notes");
  }
}

template <size_t N>
void apply_text_option(const FieldOption& option, char (&field)[N],
                       const char* name) {
  if (!option.source.file.empty() || option.source.fd >= 0) {
    Secret text = read_text_input(option.source, N - 1);
    set_text(field, text.view(), name);
  } else if (option.given) {
    set_text(field, option.text, name);
  }
}

// Text from files and descriptors is read here, after the passwords, so
// that one descriptor can carry the passwords' lines and then the text.
void apply_text_options(const Request& request, kess_entry& entry) {
  apply_text_option(request.title, entry.title, "title");
  apply_text_option(request.username, entry.username, "username");
  apply_text_option(request.url, entry.url, "url");
  apply_text_option(request.notes, entry.notes, "notes");
}

bool entry_password_given(const Request& request) {
  return !request.entry_password.file.empty() || request.entry_password.fd >= 0;
}

// The password of a new or edited entry: generated, or read from its file,
// its descriptor, standard input or the terminal. When no option names a
// source and standard input is not a terminal, the password is its first
// line, as from a pipe (printf '%s\n' "$password" | kess add ...), unless
// the master password was read from there (--password-fd 0): then the
// terminal is asked, as before.
Secret entry_password_for(const Request& request) {
  if (request.generate) {
    return generate(request.generator).password;
  }
  SecretSource source = request.entry_password;
  if (!entry_password_given(request) && request.master.fd != STDIN_FILENO &&
      isatty(STDIN_FILENO) == 0) {
    source.fd = STDIN_FILENO;
  }
  return read_secret(source, "Password for the entry: ",
                     "Repeat the entry password: ", kMaxEntryPasswordLength);
}

// Whether |entry| has |matcher|'s text in a field that search looks in:
// |field| alone when given, else title, username and url, and notes too
// when |with_notes|.
bool search_matches(const kess_entry& entry, const TextMatcher& matcher,
                    const std::string& field, bool with_notes) {
  const std::pair<const char*, std::string_view> fields[] = {
      {"title", text_of(entry.title)},
      {"username", text_of(entry.username)},
      {"url", text_of(entry.url)},
      {"notes", text_of(entry.notes)},
  };
  for (const auto& [name, text] : fields) {
    bool searched = field.empty()
                        ? (std::string_view(name) != "notes" || with_notes)
                        : field == name;
    if (searched && matcher.found_in(text)) {
      return true;
    }
  }
  return false;
}

void add_or_fail(kess_vault* vault, const kess_entry& entry) {
  kess_status status = kess_vault_add_entry(vault, &entry);
  if (status == KESS_ERR_DUPLICATE) {
    throw Failure(kExitDuplicate,
                  "an entry with id " + for_terminal(text_of(entry.id)) +
                      " is already in the vault; nothing saved");
  }
  check_status(status, "adding an entry");
}

// The whole of a file, read straight into wiped memory.
Secret read_whole_file(const std::string& path, size_t limit) {
  Descriptor file(open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) {
    throw Failure(kExitIo, "cannot open " + for_terminal(path) + ": " +
                               file_error_text(errno));
  }
  struct stat info {};
  if (fstat(file.get(), &info) == 0 && S_ISDIR(info.st_mode)) {
    throw Failure(kExitIo, for_terminal(path) + " is a folder");
  }
  Secret text(65536);
  for (;;) {
    if (text.size() == text.capacity()) {
      if (text.size() > limit) {
        throw Failure(kExitTooLong, for_terminal(path) + " is over " +
                                        std::to_string(limit >> 20) +
                                        " MiB; kess reads no more");
      }
      text.reserve(std::min(text.capacity() * 2, limit + 1));
    }
    ssize_t n = read(file.get(), text.data() + text.size(),
                     text.capacity() - text.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw Failure(kExitIo, "cannot read " + for_terminal(path) + ": " +
                                 file_error_text(errno));
    }
    if (n == 0) {
      break;
    }
    text.set_size(text.size() + static_cast<size_t>(n));
  }
  if (text.size() > limit) {
    throw Failure(kExitTooLong, for_terminal(path) + " is over " +
                                    std::to_string(limit >> 20) +
                                    " MiB; kess reads no more");
  }
  return text;
}

// A vault file holds at most KESS_MAX_SAVED_ENTRIES entries; the library's
// save refuses more only as a failure of its cipher.
void check_room_for_one_more(const kess_vault* vault) {
  if (entry_count(vault) >= KESS_MAX_SAVED_ENTRIES) {
    throw Failure(kExitTooLong,
                  "the vault is full: a vault file holds at most " +
                      std::to_string(KESS_MAX_SAVED_ENTRIES) +
                      " entries; nothing saved");
  }
}

bool same_file(const std::string& a, const std::string& b) {
  struct stat first {};
  struct stat second {};
  return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// What import did: the dialect, the entries, the rows that were no login
// and the columns that no record field took, by name.
void print_import_summary(const CsvImport& csv, const std::string& file,
                          bool dry_run) {
  size_t others = static_cast<size_t>(
      std::count_if(csv.rows.begin(), csv.rows.end(),
                    [](const CsvRow& row) { return !row.login; }));
  std::cout << (dry_run ? "would import " : "imported ") << csv.rows.size()
            << (csv.rows.size() == 1 ? " entry" : " entries") << " from "
            << for_terminal(file) << " (" << csv.dialect->name << " CSV)"
            << (dry_run ? "; nothing saved (dry run)" : "") << '\n';
  if (others != 0) {
    std::cout << others
              << " of them not a login (a secure note): title and "
                 "notes kept, no password\n";
  }
  std::string kept;
  std::string ignored;
  for (const IgnoredColumn& column : csv.ignored) {
    std::string& list = kept_as_rich(column.role) ? kept : ignored;
    list += (list.empty() ? "" : ", ") + for_terminal(column.name);
  }
  if (!kept.empty()) {
    std::cout << "kept as tags, TOTP and custom fields: " << kept << '\n';
  }
  std::cout << "ignored columns: " << (ignored.empty() ? "none" : ignored)
            << '\n';
}

// The question before rm deletes |entry| or moves it to the trash
// (|action| "Delete" or "Move", |where| what follows the entry, |undone|
// what a "no" leaves undone), unless |yes|: anything but "y" or "yes"
// cancels, and nothing is saved.
void confirm_removal(const kess_entry& entry, bool yes, const char* action,
                     const char* where, const char* undone) {
  if (yes) {
    return;
  }
  if (!confirm_on_terminal(std::string(action) + " \"" +
                           for_terminal(text_of(entry.title)) + "\" (" +
                           for_terminal(text_of(entry.id)) + ")" + where +
                           "? [y/N] ")) {
    throw Failure(kExitCancelled,
                  std::string(undone) + " (--yes skips this question)");
  }
}

}  // namespace

VaultHandle open_for_import(const Request& request, size_t adding,
                            std::optional<VaultWriter>& writer) {
  Secret master = master_for(request);
  VaultHandle vault;
  if (request.dry_run) {
    vault = open_vault(request.vault, master);
  } else {
    writer.emplace(request.vault, request.wait_seconds);
    vault = writer->open(master);
  }
  size_t total = entry_count(vault.get()) + adding;
  if (total > KESS_MAX_SAVED_ENTRIES) {
    throw Failure(kExitTooLong, "the vault would hold " +
                                    std::to_string(total) +
                                    " entries; a vault file holds at most " +
                                    std::to_string(KESS_MAX_SAVED_ENTRIES));
  }
  return vault;
}

VaultHandle open_for(const Request& request) {
  Secret password = master_for(request);
  return open_vault(request.vault, password);
}

void run_init(const Request& request) {
  check_vault_creatable(request.vault);
  Secret password = read_new_master(request.master, request.vault);
  VaultWriter writer(request.vault, request.wait_seconds);
  VaultHandle vault = create_vault(password);
  writer.commit(vault.get());
}

void run_add(const Request& request) {
  check_text_options(request);
  check_rich_options(request.rich);
  if (request.generate) {
    check_generator(request.generator);
  }
  Secret master = master_for(request);
  VaultWriter writer(request.vault, request.wait_seconds);
  VaultHandle vault = writer.open(master);
  check_room_for_one_more(vault.get());
  EntryBox entry = new_entry();
  new_id(*entry);
  Secret password = entry_password_for(request);
  set_text(entry->password, password.view(), "password");
  entry->created = entry->modified = kess_current_timestamp();
  update_rich(request.rich, *entry, std::nullopt, entry->created);
  apply_text_options(request, *entry);
  add_or_fail(vault.get(), *entry);
  // The id is out before the save, so a script that cannot learn it gets
  // an error and no entry it does not know about.
  std::cout << text_of(entry->id) << '\n';
  flush_stdout("; nothing saved");
  writer.commit(vault.get());
}

void run_ls(const Request& request) {
  Listing all = read_listing(open_for(request));
  ListedRefs rows = listed(refs_of(all), request.trash, request.tag);
  if (request.json) {
    print_json_rich_list(rows);
  } else {
    print_table(rows, short_id_length(all));
  }
}

void run_search(const Request& request) {
  VaultHandle vault = open_for(request);
  // With no option, the fields and the test are kess_vault_search's: title,
  // username and url, byte for byte.
  TextMatcher matcher(request.text, request.ignore_case);
  Listing all = read_listing(std::move(vault), [&](const kess_entry& entry) {
    return search_matches(entry, matcher, request.field, request.with_notes);
  });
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
    if (!hit && request.field.empty()) {
      for (const WipedString& tag : entry.tags) {
        hit = hit || matcher.found_in(tag);
      }
    }
    if (hit) {
      rows.push_back(&entry);
    }
  }
  rows = listed(rows, request.trash, "");
  if (request.json) {
    print_json_rich_list(rows);
  } else {
    // Short ids as long as ls shows them, so that each one still works.
    print_table(rows, short_id_length(all));
  }
  if (rows.empty()) {
    // As grep: no match is its own exit code, after the (empty) output.
    throw Failure(kExitNoMatch,
                  "no entry matches " + for_terminal(request.text));
  }
}

void run_show(const Request& request) {
  VaultHandle vault = open_for(request);
  EntryList all = list_entries(vault.get());
  const kess_entry& entry = find_listed_entry(all, request.id, request.trash);
  ShowParts parts{request.reveal, request.history};
  if (!request.field.empty()) {
    if (std::find(field_names().begin(), field_names().end(), request.field) !=
            field_names().end() ||
        !print_rich_field(entry, request.field)) {
      print_field(entry, request.field);
    }
  } else if (request.json) {
    print_json_full_entry(entry, parts);
  } else {
    print_entry(entry, request.reveal);
    print_rich(entry, parts);
  }
}

void run_edit(const Request& request) {
  bool new_password =
      request.generate || request.ask_password || entry_password_given(request);
  if (!new_password && !request.title.given && !request.username.given &&
      !request.url.given && !request.notes.given &&
      !rich_change_requested(request.rich)) {
    throw Failure(kExitUsage,
                  "nothing to change; give --title, --username, --url, "
                  "--notes (or --username-file/-fd, --url-file/-fd, "
                  "--notes-file/-fd), --generate, --ask-password or "
                  "--entry-password-file/-fd, or a --tag, --untag, --totp, "
                  "--set, --set-secret or --unset");
  }
  check_text_options(request);
  check_rich_options(request.rich);
  if (request.generate) {
    check_generator(request.generator);
  }
  Secret master = master_for(request);
  VaultWriter writer(request.vault, request.wait_seconds);
  VaultHandle vault = writer.open(master);
  EntryList all = list_entries(vault.get());
  const kess_entry& found = find_listed_entry(all, request.id, request.trash);
  refuse_shared_ids(all, {&found}, request.vault);
  EntryBox entry = new_entry();
  memcpy(entry.get(), &found, sizeof(kess_entry));
  Secret old_password;
  old_password.append(text_of(entry->password));
  if (new_password) {
    Secret password = entry_password_for(request);
    set_text(entry->password, password.view(), "password");
  }
  entry->modified = kess_current_timestamp();
  update_rich(request.rich, *entry, old_password.view(), entry->modified);
  apply_text_options(request, *entry);
  check_status(kess_vault_update_entry(vault.get(), entry.get()),
               "updating the entry");
  writer.commit(vault.get());
}

void run_rm(const Request& request) {
  if (!request.yes && !terminal_available()) {
    throw Failure(kExitUsage,
                  "rm asks before it moves an entry to the trash or deletes "
                  "it, and there is no terminal to ask on; give --yes");
  }
  Secret master = master_for(request);
  VaultWriter writer(request.vault, request.wait_seconds);
  VaultHandle vault = writer.open(master);
  EntryList all = list_entries(vault.get());
  const kess_entry& entry = find_listed_entry(all, request.id, request.trash);
  refuse_shared_ids(all, {&entry}, request.vault);
  if (request.purge) {
    confirm_removal(entry, request.yes, "Delete", "", "nothing deleted");
    purge_entry(vault.get(), entry);
  } else {
    RichBox rich = rich_for_trash(entry);
    confirm_removal(entry, request.yes, "Move", " to the trash",
                    "nothing moved to the trash");
    move_to_trash(vault.get(), entry, *rich);
  }
  writer.commit(vault.get());
}

void run_gen(const Request& request) {
  Generated generated = generate(request.generator);
  print_password(generated.password, generated.entropy_bits, request.json);
}

void run_passwd(const Request& request) {
  // The current password is checked before the new one is asked for.
  Secret master = master_for(request);
  VaultWriter writer(request.vault, request.wait_seconds);
  VaultHandle old_vault = writer.open(master);
  Secret password = read_new_master(request.new_master, request.vault);
  VaultHandle new_vault = create_vault(password);
  EntryList all = list_entries(old_vault.get());
  refuse_shared_ids(all, refs_of(all), request.vault,
                    "the new vault can hold each id only once");
  for (const kess_entry& entry : all) {
    add_or_fail(new_vault.get(), entry);
  }
  writer.commit(new_vault.get());
}

void run_import(const Request& request) {
  // The whole file is read and checked before the vault is opened, and
  // nothing is saved unless every row fits.
  CsvImport csv;
  {
    Secret text = read_whole_file(request.csv_file, kMaxCsvBytes);
    if (looks_like_json(text)) {
      import_entries(request, parse_entries_json(text, request.csv_file));
      return;
    }
    csv = read_import_csv(text, request.csv_file);
  }
  const std::vector<CsvRow>& rows = csv.rows;
  std::vector<RichBox> row_rich;  // by row
  for (const CsvRow& row : rows) {
    std::string where = for_terminal(request.csv_file) + " row " +
                        std::to_string(row.row) + ": ";
    check_fits(csv.text(row.title), KESS_TITLE_SIZE, "title", where);
    check_fits(csv.text(row.username), KESS_USERNAME_SIZE, "username", where);
    check_fits(csv.text(row.password), KESS_PASSWORD_SIZE, "password", where);
    check_fits(csv.text(row.url), KESS_URL_SIZE, "url", where);
    check_fits(csv.text(row.notes), KESS_NOTES_SIZE, "notes", where);
    RichBox rich = new_rich();
    rich_of_row(csv, row, where, *rich);
    refuse_past_limits(*rich, where, "; nothing imported");
    EntryBox scratch = new_entry();
    store_rich(*scratch, *rich);  // refused here when it does not fit
    row_rich.push_back(std::move(rich));
  }
  std::optional<VaultWriter> writer;
  VaultHandle vault = open_for_import(request, rows.size(), writer);
  int64_t now = kess_current_timestamp();
  EntryBox entry = new_entry();
  for (size_t i = 0; i < rows.size(); ++i) {
    const CsvRow& row = rows[i];
    wipe_secret(entry.get(), sizeof(kess_entry));
    new_id(*entry);
    set_text(entry->title, csv.text(row.title), "title");
    set_text(entry->username, csv.text(row.username), "username");
    set_text(entry->password, csv.text(row.password), "password");
    set_text(entry->url, csv.text(row.url), "url");
    set_text(entry->notes, csv.text(row.notes), "notes");
    // The source's own times, where it has them, so that a merge with a
    // copy of the vault and check --days see the real age.
    entry->created = row.created.value_or(row.modified.value_or(now));
    entry->modified = row.modified.value_or(row.created.value_or(now));
    store_rich(*entry, *row_rich[i]);
    add_or_fail(vault.get(), *entry);
  }
  if (writer) {
    writer->commit(vault.get());
  }
  print_import_summary(csv, request.csv_file, request.dry_run);
}

void run_export(const Request& request) {
  if (same_file(request.vault, request.csv_file)) {
    throw Failure(kExitUsage, for_terminal(request.csv_file) +
                                  " is the vault itself; export writes a "
                                  "new CSV file");
  }
  const std::string& target = request.csv_file;
  PrivateFileOptions options{request.force, request.unsafe_named_temp};
  check_private_file_target(target, options);
  if (!request.yes && isatty(STDERR_FILENO) &&
      !confirm_on_terminal("kess: " + for_terminal(target) +
                           " will hold every password of the vault in plain "
                           "text. Write it? [y/N] ")) {
    throw Failure(kExitCancelled,
                  "nothing written (--yes skips this question)");
  }
  VaultHandle vault = open_for(request);
  EntryList all = list_entries(vault.get());
  ExportForm form = export_form_of(request.export_format);
  DialectExport written;
  if (request.json) {
    written.text = json_export(refs_of(all));
  } else if (form == ExportForm::kKess) {
    written.text = format_entries_csv(refs_of(all), request.raw_cells);
  } else {
    written = format_dialect_csv(refs_of(all), form);
  }
  write_private_file(target, written.text.view(), options);
  for (const std::string& line : written.left_out) {
    std::cerr << "kess: " << line << '\n';
  }
  std::cerr << "kess: warning: " << for_terminal(target)
            << " holds every password of the vault in plain text; delete "
               "it once it has served\n";
}

void run_doctor(const Request& request) {
  Secret master = master_for(request);
  VaultWriter writer(request.vault, request.wait_seconds);
  VaultHandle vault = writer.open(master);
  EntryList all = list_entries(vault.get());
  std::unordered_set<std::string> ids;
  std::vector<size_t> renewed;  // slots whose id an earlier slot holds
  for (size_t i = 0; i < all.size(); ++i) {
    if (!ids.emplace(text_of(all[i].id)).second) {
      renewed.push_back(i);
    }
  }
  if (renewed.empty()) {
    std::cerr << "kess: every entry has an id of its own; nothing changed\n";
    return;
  }
  // No id reaches a later record of a shared id, so the vault is emptied
  // and filled again in its order: each delete by an id removes one record
  // that holds it, and the adds append.
  for (const kess_entry& entry : all) {
    std::string id(text_of(entry.id));
    check_status(kess_vault_delete_entry(vault.get(), id.c_str()),
                 "emptying the vault for its new ids");
  }
  if (entry_count(vault.get()) != 0) {
    throw Failure(kExitInternal,
                  "the vault kept records after each id was deleted; nothing "
                  "saved");
  }
  EntryBox copy = new_entry();
  auto next = renewed.begin();
  for (size_t i = 0; i < all.size(); ++i) {
    if (next == renewed.end() || *next != i) {
      add_or_fail(vault.get(), all[i]);
      continue;
    }
    ++next;
    // Every other byte stays, modified included: what the record holds is
    // what it was.
    memcpy(copy.get(), &all[i], sizeof(kess_entry));
    do {
      new_id(*copy);
    } while (!ids.emplace(text_of(copy->id)).second);
    add_or_fail(vault.get(), *copy);
    std::cout << '"' << for_terminal(text_of(all[i].title)) << "\": id "
              << for_terminal(text_of(all[i].id)) << " is now "
              << text_of(copy->id) << '\n';
  }
  // As for add: the new ids are out before the save.
  flush_stdout("; nothing saved");
  writer.commit(vault.get());
}

}  // namespace kess_cli
