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
#include "output/progress.h"
#include "output/render.h"
#include "rich/rich_entry.h"
#include "secrets/secret.h"
#include "sys/file_util.h"
#include "sys/io.h"
#include "vault/entry_finder.h"
#include "vault/vault_access.h"

#include <CLI/CLI.hpp>

namespace kess_cli {
namespace {

// Largest CSV file that import reads.
constexpr size_t kMaxCsvBytes = size_t{256} << 20;

// What import did: the dialect, the entries, the rows that were no login
// and the columns that no record field took, by name.
void print_import_summary(const CsvImport& csv, const std::string& file,
                          bool dry_run, size_t imported,
                          const std::string& taken) {
  size_t others = static_cast<size_t>(
      std::count_if(csv.rows.begin(), csv.rows.end(),
                    [](const CsvRow& row) { return !row.login; }));
  std::cout << (dry_run ? "would import " : "imported ") << imported
            << (imported == 1 ? " entry" : " entries") << " from "
            << for_terminal(file) << " (" << csv.dialect->name << " CSV)"
            << (dry_run ? "; nothing saved (dry run)" : "") << '\n'
            << taken;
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
  if (!ignored.empty()) {
    std::cout << "ignored columns: " << ignored << '\n';
  }
}

// The live entry that each imported row's title names, by row: none, or
// with --update-existing the one it is written over. Refused before
// anything changes when a row has a taken title and neither option says
// what to do with it, or when the entry to update is not one.
class TakenTitles {
 public:
  TakenTitles(const ImportOptions& options, const Vault& vault)
      : options_(options), vault_(vault) {}

  // Row |label|, titled |title|.
  void add_row(std::string_view title, const std::string& label) {
    std::vector<TitleHolder> holders = vault_.title_holders(title, {});
    if (holders.empty()) {
      by_row_.emplace_back();
      return;
    }
    ++taken_;
    if (first_.empty()) {
      first_ = label + " (" + holders.front().name + ")";
    }
    if (options_.update_existing && holders.size() > 1) {
      std::string names;
      for (const TitleHolder& holder : holders) {
        names += (names.empty() ? "" : ", ") + holder.name;
      }
      throw Failure(kExitAmbiguous, label + ": the title " +
                                        for_terminal(title) +
                                        " is held by several entries of " +
                                        for_terminal(options_.vault.vault) +
                                        ": " + names + "; nothing imported");
    }
    by_row_.push_back(holders.front().id);
  }

  void refuse_unless_chosen() const {
    if (taken_ == 0 || options_.skip_existing || options_.update_existing) {
      return;
    }
    throw Failure(
        kExitDuplicate,
        std::to_string(taken_) + (taken_ == 1 ? " row" : " rows") + " of " +
            for_terminal(options_.file) + " ha" + (taken_ == 1 ? "s" : "ve") +
            " the title of a live entry of " +
            for_terminal(options_.vault.vault) + ", the first " + first_ +
            "; nothing imported (--skip-existing leaves them out, "
            "--update-existing writes them over those entries)");
  }

  // The id of the entry that row |i| names, or "" when it names none.
  const std::string& holder(size_t i) const { return by_row_[i]; }
  size_t taken() const { return taken_; }

  // What the summary says of them; "" when no row had a taken title.
  std::string summary() const {
    if (taken_ == 0) {
      return "";
    }
    std::string rows = std::to_string(taken_) +
                       (taken_ == 1 ? " row" : " rows") +
                       " with the title of an existing entry ";
    if (options_.update_existing) {
      return rows + (options_.dry_run ? "would update" : "updated") +
             (taken_ == 1 ? " it\n" : " them\n");
    }
    return rows + (options_.dry_run ? "would be left out\n" : "left out\n");
  }

 private:
  const ImportOptions& options_;
  const Vault& vault_;
  std::vector<std::string> by_row_;
  size_t taken_ = 0;
  std::string first_;
};

// Adds |entry|, or with a |holder| writes it over that entry, which keeps
// its id and its time of creation. |keep_rich|: the entry keeps its own
// rich data too (a CSV row that had none).
void import_entry(Vault& vault, kess_entry& entry, const std::string& holder,
                  bool keep_rich) {
  if (holder.empty()) {
    add_or_fail(vault, entry);
    return;
  }
  EntryBox existing = new_entry();
  check_status(vault.get_entry(holder.c_str(), existing.get()),
               "reading an entry");
  set_text(entry.id, holder, "id");
  entry.created = existing->created;
  if (keep_rich) {
    memcpy(entry.extension_a, existing->extension_a, sizeof entry.extension_a);
    memcpy(entry.extension_b, existing->extension_b, sizeof entry.extension_b);
  }
  check_status(vault.update_entry(entry), "updating an entry");
}

// Adds the entries of kess's JSON export, all or none.
void import_json_entries(const ImportOptions& options,
                         const std::vector<EntryBox>& entries) {
  std::optional<VaultWriter> writer;
  VaultHandle vault =
      open_for_import(options.vault, options.dry_run, entries.size(), writer);
  TakenTitles taken(options, *vault);
  for (size_t i = 0; i < entries.size(); ++i) {
    taken.add_row(
        text_of(entries[i]->title),
        for_terminal(options.file) + " entry " + std::to_string(i + 1));
  }
  taken.refuse_unless_chosen();
  size_t imported = 0;
  Progress adding("importing", entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!taken.holder(i).empty() && options.skip_existing) {
      continue;
    }
    import_entry(*vault, *entries[i], taken.holder(i), false);
    imported += taken.holder(i).empty() ? 1 : 0;
    adding.update(i + 1);
  }
  if (writer) {
    writer->commit(*vault);
  }
  std::cout << (options.dry_run ? "would import " : "imported ") << imported
            << (imported == 1 ? " entry" : " entries") << " from "
            << for_terminal(options.file) << " (kess JSON)"
            << (options.dry_run ? "; nothing saved (dry run)" : "") << '\n'
            << taken.summary();
}

}  // namespace

CommandRun add_import(CommandSetup& command) {
  auto options = std::make_shared<ImportOptions>();
  CLI::App* import_command = command.app;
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
  CLI::Option* skip = import_command->add_flag(
      "--skip-existing", options->skip_existing,
      "leave out the rows whose title a live entry has (refused otherwise)");
  import_command
      ->add_flag("--update-existing", options->update_existing,
                 "write the rows whose title a live entry has over that "
                 "entry, which keeps its id (refused otherwise)")
      ->excludes(skip);
  add_master_password(command, options->vault);
  return [options] { run_import(*options); };
}

void run_import(const ImportOptions& options) {
  // The whole file is read and checked before the vault is opened, and
  // nothing is saved unless every row fits.
  // A file of more rows than the vault has room for is refused as soon as
  // the rows read pass that room, not once every one is read and checked.
  size_t room = import_room(options.vault.vault);
  CsvImport csv;
  {
    Secret text = read_whole_file(options.file, kMaxCsvBytes);
    if (looks_like_json(text)) {
      import_json_entries(options,
                          parse_entries_json(text, options.file, room));
      return;
    }
    csv = read_import_csv(text, options.file, room);
  }
  if (csv.table.cut_short) {
    throw Failure(kExitTooLong,
                  for_terminal(options.file) + " has more rows than the " +
                      std::to_string(room) + " that " +
                      for_terminal(options.vault.vault) +
                      " has room for (a vault file holds at most " +
                      std::to_string(KESS_MAX_SAVED_ENTRIES) +
                      " entries): reading stopped at row " +
                      std::to_string(csv.table.records.size() + 1) +
                      "; nothing imported");
  }
  const std::vector<CsvRow>& rows = csv.rows;
  std::vector<RichBox> row_rich;  // by row
  Progress checking("checking", rows.size(), "rows");
  for (const CsvRow& row : rows) {
    checking.update(row_rich.size());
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
  TakenTitles taken(options, *vault);
  for (const CsvRow& row : rows) {
    taken.add_row(csv.text(row.title), for_terminal(options.file) + " row " +
                                           std::to_string(row.row));
  }
  taken.refuse_unless_chosen();
  int64_t now = kess_current_timestamp();
  EntryBox entry = new_entry();
  size_t imported = 0;
  Progress adding("importing", rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    adding.update(i);
    const CsvRow& row = rows[i];
    if (!taken.holder(i).empty() && options.skip_existing) {
      continue;
    }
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
    import_entry(*vault, *entry, taken.holder(i), row_rich[i]->empty());
    imported += taken.holder(i).empty() ? 1 : 0;
  }
  if (writer) {
    writer->commit(*vault);
  }
  print_import_summary(csv, options.file, options.dry_run, imported,
                       taken.summary());
}

}  // namespace kess_cli
