#include "commands/import.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <optional>
#include <vector>

#include "cli/errors.h"
#include "commands/common.h"
#include "entries/entry_fields.h"
#include "formats/csv_dialects.h"
#include "formats/csv_entries.h"
#include "formats/import_rich.h"
#include "formats/json_entries.h"
#include "output/render.h"
#include "rich/rich_entry.h"
#include "secrets/secret.h"
#include "sys/file_util.h"
#include "sys/io.h"
#include "vault/vault_access.h"

#include <CLI/CLI.hpp>

namespace kess_cli {
namespace {

// Largest CSV file that import reads.
constexpr size_t kMaxCsvBytes = size_t{256} << 20;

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

// Adds the entries of kess's JSON export, all or none.
void import_json_entries(const ImportOptions& options,
                         const std::vector<EntryBox>& entries) {
  std::optional<VaultWriter> writer;
  VaultHandle vault =
      open_for_import(options.vault, options.dry_run, entries.size(), writer);
  for (const EntryBox& entry : entries) {
    check_status(vault->add_entry(*entry), "adding an entry");
  }
  if (writer) {
    writer->commit(*vault);
  }
  std::cout << (options.dry_run ? "would import " : "imported ")
            << entries.size() << (entries.size() == 1 ? " entry" : " entries")
            << " from " << for_terminal(options.file) << " (kess JSON)"
            << (options.dry_run ? "; nothing saved (dry run)" : "") << '\n';
}

}  // namespace

CommandRun add_import(CommandSetup& command) {
  auto options = std::make_shared<ImportOptions>();
  CLI::App* import_command = command.app;
  import_command->description(
      "add every row of a CSV file as a new entry: kess's own, or an export "
      "of Bitwarden, Chrome/Chromium, Firefox or KeePassXC, told by its "
      "header row");
  add_vault(command, options->vault);
  add_wait(command, options->vault);
  import_command
      ->add_option("FILE", options->file,
                   "CSV with a header row; at least Title and Password "
                   "(generic, KeePassXC), name and login_password "
                   "(Bitwarden), name and password (Chrome), url and "
                   "password (Firefox); or the JSON of export --json")
      ->required()
      ->type_name("");
  import_command->add_flag("--dry-run", options->dry_run,
                           "check the file and print the summary; save "
                           "nothing");
  add_master_password(command, options->vault);
  return [options] { run_import(*options); };
}

void run_import(const ImportOptions& options) {
  // The whole file is read and checked before the vault is opened, and
  // nothing is saved unless every row fits.
  CsvImport csv;
  {
    Secret text = read_whole_file(options.file, kMaxCsvBytes);
    if (looks_like_json(text)) {
      import_json_entries(options, parse_entries_json(text, options.file));
      return;
    }
    csv = read_import_csv(text, options.file);
  }
  const std::vector<CsvRow>& rows = csv.rows;
  std::vector<RichBox> row_rich;  // by row
  for (const CsvRow& row : rows) {
    std::string where =
        for_terminal(options.file) + " row " + std::to_string(row.row) + ": ";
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
  VaultHandle vault =
      open_for_import(options.vault, options.dry_run, rows.size(), writer);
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
    add_or_fail(*vault, *entry);
  }
  if (writer) {
    writer->commit(*vault);
  }
  print_import_summary(csv, options.file, options.dry_run);
}

}  // namespace kess_cli
