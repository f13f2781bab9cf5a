/*
 * Carries out kess's commands, one run_ function for each, on a Request that is already filled in;
 * trouble is thrown as a Failure with an exit code and a message. A command that changes a vault
 * checks its options, reads the master password, makes a VaultWriter, changes the opened vault in
 * memory and commits at the end, so a throw before the commit saves nothing. Commands that just
 * read go through open_for and make no writer. The order of reads matters as well: passwords come
 * before text fields, since one descriptor may carry both.
 */
#include "commands.h"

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
#include <vector>

#include "csv_entries.h"
#include "entry_fields.h"
#include "errors.h"
#include "json_entries.h"
#include "private_file.h"
#include "render.h"
#include "rich_entry.h"
#include "rich_render.h"
#include "secret.h"
#include "trash.h"
#include "vault_access.h"

namespace kess_cli {
namespace {

// Longest master password read; the library takes any length, but an
// endless input must not fill the memory.
constexpr size_t kMaxMasterPassword = 65535;
// Largest CSV file that import reads.
constexpr size_t kMaxCsvBytes = size_t{256} << 20;
// Redraws of --every-class before giving up. Even 8 characters from four
// classes qualify with a probability above 0.4, so this bound is never met
// by a working random generator.
constexpr int kMaxDraws = 10000;

Secret read_master(const Request& request) {
  return read_secret(request.master,
                     "Master password for " + request.vault + ": ", "",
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
  // A path that cannot be read is reported here, before anyone types a password for it.
  check_vault_readable(request.vault);
  return read_master(request);
}

namespace {

VaultHandle open_for(const Request& request) {
  Secret password = master_for(request);
  return open_vault(request.vault, password);
}

// The text options, checked before any password is asked.
void check_text_options(const Request& request) {
  // A field that comes from a file or descriptor has an empty |text| at this point and passes; its
  // length is limited when apply_text_option reads it.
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

// Leaves |field| alone when the option was not used. The source is tested before |given| because
// --NAME-file marks the field as given while |text| stays empty, and the other order would blank
// the field. N is the array's size, so a field of 256 bytes is read up to 255 and keeps room for
// the terminating zero.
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

void check_generator(const GeneratorOptions& options) {
  if (!options.upper && !options.lower && !options.digits && !options.symbols) {
    throw Failure(kExitUsage,
                  "every character class is turned off; keep at least one");
  }
}

// A class that is switched off counts as met, and any byte that is no ASCII letter or digit counts
// as a symbol. With upper and digits alone selected, "A7" passes and "AB" does not.
bool has_every_class(std::string_view password,
                     const GeneratorOptions& options) {
  bool upper = false;
  bool lower = false;
  bool digit = false;
  bool symbol = false;
  for (char c : password) {
    if (c >= 'A' && c <= 'Z') {
      upper = true;
    } else if (c >= 'a' && c <= 'z') {
      lower = true;
    } else if (c >= '0' && c <= '9') {
      digit = true;
    } else {
      symbol = true;
    }
  }
  return (upper || !options.upper) && (lower || !options.lower) &&
         (digit || !options.digits) && (symbol || !options.symbols);
}

// A password from the library's generator. With every_class the whole
// password is drawn again until each selected class occurs: every password
// that qualifies stays exactly as likely as any other, which patching
// characters into a drawn password would not keep.
Secret generate(const GeneratorOptions& options) {
  check_generator(options);
  Secret password(options.length);
  for (int draw = 0; draw < kMaxDraws; ++draw) {
    // The size handed over counts the terminating zero, so Secret has to own one byte beyond
    // capacity().
    check_status(
        kess_generate_password(options.length, options.upper, options.lower,
                               options.digits, options.symbols, password.data(),
                               password.capacity() + 1),
        "generating a password");
    // The library wrote into the raw buffer, so the length has to be set before view() can show
    // the password to has_every_class.
    password.set_size(options.length);
    if (!options.every_class || has_every_class(password.view(), options)) {
      return password;
    }
  }
  throw Failure(kExitCrypto, "no password with every class after " +
                                 std::to_string(kMaxDraws) +
                                 " draws; the random generator is not working");
}

bool entry_password_given(const Request& request) {
  return !request.entry_password.file.empty() || request.entry_password.fd >= 0;
}

// The password of a new or edited entry: generated, or read from its file,
// its descriptor or the terminal.
Secret entry_password_for(const Request& request) {
  if (request.generate) {
    return generate(request.generator);
  }
  return read_secret(request.entry_password, "Password for the entry: ",
                     "Repeat the entry password: ", kMaxEntryPasswordLength);
}

// Slides |part| along |text| and compares byte by byte. Just A to Z are folded, so "BANK" finds
// "bank", while letters outside ASCII have to match exactly. An empty |part| is found in any text.
bool contains_ignoring_case(std::string_view text, std::string_view part) {
  auto fold = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  if (part.empty()) {
    return true;
  }
  // Written as a sum because text.size() - part.size() would wrap round for a longer |part|; with
  // 3 and 5 bytes, 0 + 5 <= 3 is false at once and nothing is compared.
  for (size_t i = 0; i + part.size() <= text.size(); ++i) {
    size_t k = 0;
    while (k < part.size() && fold(text[i + k]) == fold(part[k])) {
      ++k;
    }
    if (k == part.size()) {
      return true;
    }
  }
  return false;
}

void add_or_fail(kess_vault* vault, const kess_entry& entry) {
  kess_status status = kess_vault_add_entry(vault, &entry);
  if (status == KESS_ERR_DUPLICATE) {
    throw Failure(kExitDuplicate,
                  "an entry with id " + std::string(text_of(entry.id)) +
                      " is already in the vault; nothing saved");
  }
  check_status(status, "adding an entry");
}

// Owns an open descriptor and closes it on any way out, exceptions included. Copies are forbidden
// because two owners would close the same number twice.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { close_now(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  int close_now() {
    int result = fd_ >= 0 ? close(fd_) : 0;
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

// The whole of a file, read straight into wiped memory.
Secret read_whole_file(const std::string& path, size_t limit) {
  Descriptor file(open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) {
    throw Failure(kExitIo, "cannot open " + path + ": " + strerror(errno));
  }
  struct stat info {};
  if (fstat(file.get(), &info) == 0 && S_ISDIR(info.st_mode)) {
    throw Failure(kExitIo, path + " is a folder");
  }
  // Starts at 64 KiB and doubles when full. The capacity stops at |limit| + 1, and that extra byte
  // tells a file of exactly |limit| bytes from a longer one: with 256 MiB, a full buffer of
  // 268435456 bytes grows by one, and the file is refused if that byte gets filled.
  Secret text(65536);
  for (;;) {
    if (text.size() == text.capacity()) {
      if (text.size() > limit) {
        throw Failure(kExitTooLong, path + " is over " +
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
      throw Failure(kExitIo, "cannot read " + path + ": " + strerror(errno));
    }
    if (n == 0) {
      break;
    }
    text.set_size(text.size() + static_cast<size_t>(n));
  }
  if (text.size() > limit) {
    throw Failure(kExitTooLong, path + " is over " +
                                    std::to_string(limit >> 20) +
                                    " MiB; kess reads no more");
  }
  return text;
}

// A vault file holds at most KESS_MAX_SAVED_ENTRIES entries; the library's
// save refuses more only as a failure of its cipher.
void check_room_for_one_more(const kess_vault* vault) {
  if (list_entries(vault).size() >= KESS_MAX_SAVED_ENTRIES) {
    throw Failure(kExitTooLong,
                  "the vault is full: a vault file holds at most " +
                      std::to_string(KESS_MAX_SAVED_ENTRIES) +
                      " entries; nothing saved");
  }
}

// Compares device and inode, so links and different spellings of one path are recognised. If
// either path cannot be examined, as with an export file that does not exist yet, the answer is
// false.
bool same_file(const std::string& a, const std::string& b) {
  struct stat first {};
  struct stat second {};
  return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

}  // namespace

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
  // A full vault is reported here, before the entry's password is asked for.
  check_room_for_one_more(vault.get());
  EntryBox entry = new_entry();
  new_id(*entry);
  Secret password = entry_password_for(request);
  set_text(entry->password, password.view(), "password");
  entry->created = entry->modified = kess_current_timestamp();
  update_rich(request.rich, *entry, std::nullopt, entry->created);
  // Comes after the password reads because a text takes its descriptor to the end and would
  // swallow lines that a password still needs.
  apply_text_options(request, *entry);
  add_or_fail(vault.get(), *entry);
  // The id is out before the save, so a script that cannot learn it gets
  // an error and no entry it does not know about.
  std::cout << text_of(entry->id) << '\n';
  // The flush brings out a closed or full output now; left in the buffer, the id could fail to
  // appear after the entry was saved.
  flush_stdout("; nothing saved");
  writer.commit(vault.get());
}

void run_ls(const Request& request) {
  VaultHandle vault = open_for(request);
  EntryList all = list_entries(vault.get());
  EntryRefs rows = listed(refs_of(all), request.trash, request.tag);
  if (request.json) {
    print_json_rich_list(rows);
  } else {
    // The length is worked out over all entries, not just the rows shown, so a short id from a
    // filtered list does not also fit a hidden entry.
    print_table(rows, short_id_length(refs_of(all)));
  }
}

void run_search(const Request& request) {
  VaultHandle vault = open_for(request);
  EntryList all = list_entries(vault.get());
  EntryList matched;
  EntryRefs rows;
  auto matches = [&](std::string_view text) {
    return request.ignore_case ? contains_ignoring_case(text, request.text)
                               : text.find(request.text) != text.npos;
  };
  std::unordered_set<std::string_view> matched_ids;
  // The library's exact search returns entries of its own; their ids are collected so that the
  // loop over |all| can pick its own entries, which the rows point to.
  if (!request.ignore_case) {
    check_status(kess_vault_search(vault.get(), request.text.c_str(),
                                   matched.out_entries(), matched.out_count()),
                 "searching");
    for (const kess_entry& found : matched) {
      matched_ids.insert(text_of(found.id));
    }
  }
  // The library's matches, or the case-folding filter, and the entries
  // with a matching tag, in vault order.
  for (const kess_entry& entry : all) {
    bool hit = false;
    if (request.ignore_case) {
      hit = matches(text_of(entry.title)) || matches(text_of(entry.username)) ||
            matches(text_of(entry.url));
    } else {
      hit = matched_ids.count(text_of(entry.id)) > 0;
    }
    if (!hit) {
      RichBox rich = read_rich(entry);
      for (const WipedString& tag : rich->tags) {
        hit = hit || matches(tag);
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
    print_table(rows, short_id_length(refs_of(all)));
  }
}

void run_show(const Request& request) {
  VaultHandle vault = open_for(request);
  EntryList all = list_entries(vault.get());
  const kess_entry& entry = find_listed_entry(all, request.id, request.trash);
  ShowParts parts{request.reveal, request.history};
  if (!request.field.empty()) {
    // A built-in name goes straight to print_field, so a custom field of the same name cannot take
    // its place. Any other name is tried as a rich field first and reaches print_field when
    // print_rich_field returns false.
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
  // Looks at whether options were given, not at their text, so --notes with an empty value counts
  // as a change that clears the notes.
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
  EntryBox entry = new_entry();
  // The whole entry is copied because the listed one is const, and so that fields no option
  // touches, the id among them, go back as they were.
  memcpy(entry.get(), &find_listed_entry(all, request.id, request.trash),
         sizeof(kess_entry));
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
  Secret master = master_for(request);
  VaultWriter writer(request.vault, request.wait_seconds);
  VaultHandle vault = writer.open(master);
  EntryList all = list_entries(vault.get());
  // --purge searches the trash as --trash does, so an entry has to be in the trash before it can
  // be purged.
  const kess_entry& entry =
      find_listed_entry(all, request.id, request.trash || request.purge);
  remove_entry(vault.get(), entry, request.purge, request.yes);
  writer.commit(vault.get());
}

void run_gen(const Request& request) {
  Secret password = generate(request.generator);
  print_password(password, request.json);
}

void run_passwd(const Request& request) {
  // The current password is checked before the new one is asked for.
  Secret master = master_for(request);
  // The writer is held while the new password is typed, so that no other change slips in between
  // reading the old entries and saving them under the new password.
  VaultWriter writer(request.vault, request.wait_seconds);
  VaultHandle old_vault = writer.open(master);
  Secret password = read_new_master(request.new_master, request.vault);
  VaultHandle new_vault = create_vault(password);
  EntryList all = list_entries(old_vault.get());
  // Entries are copied whole, those in the trash included, and keep their ids and dates. The file
  // still has its old password if one of them cannot be added.
  for (const kess_entry& entry : all) {
    add_or_fail(new_vault.get(), entry);
  }
  writer.commit(new_vault.get());
}

void run_import(const Request& request) {
  // The whole file is read and checked before the vault is opened, and
  // nothing is saved unless every row fits.
  CsvEntries csv;
  {
    // The block ends the life of the raw text once it is parsed, so the plain passwords in it are
    // not held for the rest of the import; |csv| must not point into it.
    Secret text = read_whole_file(request.csv_file, kMaxCsvBytes);
    if (looks_like_json(text)) {
      import_entries(request, parse_entries_json(text, request.csv_file));
      return;
    }
    csv = parse_entries_csv(text, request.csv_file);
  }
  const std::vector<CsvEntry>& rows = csv.rows;
  for (const CsvEntry& row : rows) {
    std::string where =
        request.csv_file + " row " + std::to_string(row.row) + ": ";
    check_fits(csv.text(row.title), KESS_TITLE_SIZE, "title", where);
    check_fits(csv.text(row.username), KESS_USERNAME_SIZE, "username", where);
    check_fits(csv.text(row.password), KESS_PASSWORD_SIZE, "password", where);
    check_fits(csv.text(row.url), KESS_URL_SIZE, "url", where);
    check_fits(csv.text(row.notes), KESS_NOTES_SIZE, "notes", where);
  }
  Secret master = master_for(request);
  VaultWriter writer(request.vault, request.wait_seconds);
  VaultHandle vault = writer.open(master);
  // Counted while the writer is held, so the number cannot be outdated by another kess. A total
  // equal to the limit is allowed.
  size_t total = list_entries(vault.get()).size() + rows.size();
  if (total > KESS_MAX_SAVED_ENTRIES) {
    throw Failure(kExitTooLong, "the vault would hold " +
                                    std::to_string(total) +
                                    " entries; a vault file holds at most " +
                                    std::to_string(KESS_MAX_SAVED_ENTRIES));
  }
  int64_t now = kess_current_timestamp();
  EntryBox entry = new_entry();
  for (const CsvEntry& row : rows) {
    // One box serves all rows, so the last row's bytes have to go first: a shorter password would
    // otherwise leave the tail of the one before it in the array. The id is set after this, since
    // the wipe clears it too.
    wipe(entry.get(), sizeof(kess_entry));
    new_id(*entry);
    set_text(entry->title, csv.text(row.title), "title");
    set_text(entry->username, csv.text(row.username), "username");
    set_text(entry->password, csv.text(row.password), "password");
    set_text(entry->url, csv.text(row.url), "url");
    set_text(entry->notes, csv.text(row.notes), "notes");
    entry->created = entry->modified = now;
    add_or_fail(vault.get(), *entry);
  }
  writer.commit(vault.get());
}

void run_export(const Request& request) {
  // The checks and the question come before the master password, so a refused export costs no
  // typing of it. A hard link or another spelling of the vault's path is caught here too.
  if (same_file(request.vault, request.csv_file)) {
    throw Failure(kExitUsage, request.csv_file +
                                  " is the vault itself; export writes a "
                                  "new CSV file");
  }
  const std::string& target = request.csv_file;
  check_private_file_target(target, request.force);
  // Asked when stderr is a terminal and --yes is absent; a script with stderr redirected goes on
  // without the question.
  if (!request.yes && isatty(STDERR_FILENO) &&
      !confirm_on_terminal("kess: " + target +
                           " will hold every password of the vault in plain "
                           "text. Write it? [y/N] ")) {
    throw Failure(kExitUsage, "nothing written (--yes skips this question)");
  }
  VaultHandle vault = open_for(request);
  EntryList all = list_entries(vault.get());
  // |all| is not filtered by listed, so the entries in the trash are handed on for export as well.
  Secret text = request.json ? json_export(refs_of(all))
                             : format_entries_csv(refs_of(all));
  write_private_file(target, text.view(), request.force);
  std::cerr << "kess: warning: " << target
            << " holds every password of the vault in plain text; delete "
               "it once it has served\n";
}

}  // namespace kess_cli
