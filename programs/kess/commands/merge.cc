#include "commands/merge.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/errors.h"
#include "commands/common.h"
#include "entries/entry_fields.h"
#include "entries/merge.h"
#include "output/render.h"
#include "secrets/secret.h"
#include "vault/merge_in_place.h"
#include "vault/vault_access.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

namespace kess_cli {
namespace {

using Json = nlohmann::ordered_json;

bool given(const SecretSource& source) {
  return !source.file.empty() || source.fd >= 0;
}

// The git drivers run with no terminal to ask on: the master password comes
// from --password-file or --password-fd, else from the file that
// KESS_PASSWORD_FILE names.
SecretSource driver_master_source(const SecretSource& source) {
  SecretSource found = master_source(source);
  if (!given(found)) {
    throw Failure(kExitUsage, std::string("no master password: give ") +
                                  source.options + ", or set " +
                                  kPasswordFileVariable +
                                  " to a file that holds it");
  }
  return found;
}

bool is_empty_file(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         info.st_size == 0;
}

// One of the vaults merged in (OTHER or BASE), opened for reading.
struct Side {
  VaultHandle vault;
  const Secret* password = nullptr;  // the one that opened it
};

// Opens |path| with its own password when |source| gives one. Otherwise
// each of |known| is tried (the passwords of the vaults already open, as
// most copies of a vault share one), and then, with |ask|, one is asked
// for on the terminal. |typed| keeps a password read here.
Side open_side(const std::string& path, const SecretSource& source,
               const std::vector<const Secret*>& known, bool ask,
               Secret& typed) {
  Side side;
  if (given(source)) {
    typed = read_secret(source, "", "", kMaxMasterPassword);
    side.vault = open_vault_file(path, typed);
    side.password = &typed;
    return side;
  }
  std::vector<const Secret*> tried;
  for (const Secret* password : known) {
    bool seen = std::any_of(tried.begin(), tried.end(), [&](const Secret* t) {
      return t->equals(*password);
    });
    if (seen) {
      continue;
    }
    tried.push_back(password);
    side.vault = open_vault_file_if_password(path, *password);
    if (side.vault) {
      side.password = password;
      return side;
    }
  }
  if (!ask) {
    throw Failure(kExitCrypto,
                  for_terminal(path) +
                      ": wrong master password or damaged vault file (no "
                      "master password given so far opens it; give " +
                      source.options + ")");
  }
  typed = read_secret(source,
                      "Master password for " + for_terminal(path) +
                          " (the one given does not open it): ",
                      "", kMaxMasterPassword);
  side.vault = open_vault_file(path, typed);
  side.password = &typed;
  return side;
}

// Puts |entries| in |vault| in place of what it holds, in that order. The
// vault keeps its key, so the file keeps its master password.
void replace_entries(Vault& vault, const EntryList& old_entries,
                     const EntryRefs& entries) {
  // Deleting the first slot moves the last one there, so deleting the ids
  // from the first and then from the back finds each in slot 0.
  if (old_entries.size() > 0) {
    std::vector<std::string> order;
    order.emplace_back(text_of(old_entries[0].id));
    for (size_t i = old_entries.size() - 1; i > 0; --i) {
      order.emplace_back(text_of(old_entries[i].id));
    }
    for (const std::string& id : order) {
      check_status(vault.delete_entry(id.c_str()), "replacing the entries");
    }
  }
  for (const kess_entry* entry : entries) {
    check_status(vault.add_entry(*entry), "adding a merged entry");
  }
}

const char* action_name(MergeAction action) {
  switch (action) {
    case MergeAction::kAdded:
      return "added";
    case MergeAction::kUpdated:
      return "updated";
    case MergeAction::kDeleted:
      return "deleted";
    case MergeAction::kMerged:
      return "merged";
    case MergeAction::kConflict:
      return "conflict";
    case MergeAction::kKept:
      return "kept";
  }
  return "";
}

const char* side_name(MergeSide side) {
  return side == MergeSide::kVault ? "vault" : "other";
}

struct Counts {
  size_t added = 0;
  size_t updated = 0;
  size_t deleted = 0;
  size_t conflicts = 0;  // both changed, or deleted on one side only
};

Counts count(const MergeResult& result) {
  Counts counts;
  for (const MergeChange& change : result.changes) {
    switch (change.action) {
      case MergeAction::kAdded:
        ++counts.added;
        break;
      case MergeAction::kUpdated:
      case MergeAction::kMerged:
        ++counts.updated;
        break;
      case MergeAction::kDeleted:
        ++counts.deleted;
        break;
      case MergeAction::kConflict:
      case MergeAction::kKept:
        ++counts.conflicts;
        break;
    }
  }
  return counts;
}

struct Report {
  const MergeNames& names;
  bool dry_run;
  bool saved;
};

void print_text(const MergeResult& result, const Report& report) {
  const std::string vault = for_terminal(report.names.vault);
  const std::string other = for_terminal(report.names.other);
  for (const MergeChange& change : result.changes) {
    std::cout << action_name(change.action);
    std::cout << std::string(
                     10 - std::string_view(action_name(change.action)).size(),
                     ' ')
              << for_terminal(change.id) << "  " << for_terminal(change.title);
    bool vault_won = change.side == MergeSide::kVault;
    if (change.action == MergeAction::kConflict && change.copy_id.empty()) {
      std::cout << ": changed on both sides; the newer, from "
                << (vault_won ? vault : other) << ", stays; the one from "
                << (vault_won ? other : vault)
                << " is kept in the entry's history";
    } else if (change.action == MergeAction::kConflict) {
      std::cout << ": changed on both sides; the newer, from "
                << (vault_won ? vault : other) << ", stays; the one from "
                << (vault_won ? other : vault) << " is kept as "
                << for_terminal(change.copy_id) << "  "
                << for_terminal(change.copy_title);
      if (!change.copy_added) {
        std::cout << " (already there)";
      }
    } else if (change.action == MergeAction::kMerged) {
      std::cout << ": changed on both sides in different fields; merged";
    } else if (change.action == MergeAction::kKept) {
      bool vault_deleted = change.side == MergeSide::kVault;
      std::cout << ": deleted in " << (vault_deleted ? vault : other)
                << ", changed in " << (vault_deleted ? other : vault)
                << "; the changed entry is kept";
    }
    std::cout << '\n';
  }
  Counts counts = count(result);
  if (report.dry_run) {
    std::cout << "dry run, nothing saved: merging " << other << " into "
              << vault << " would give ";
  } else if (report.saved) {
    std::cout << "merged " << other << " into " << vault << ": ";
  } else {
    std::cout << vault << " already holds everything in " << other
              << ", nothing saved: ";
  }
  std::cout << counts.added << " added, " << counts.updated << " updated, "
            << counts.deleted << " deleted, " << counts.conflicts
            << (counts.conflicts == 1 ? " conflict" : " conflicts") << '\n';
}

void print_json(const MergeResult& result, const Report& report) {
  Counts counts = count(result);
  Json json;
  json["vault"] = report.names.vault;
  json["other"] = report.names.other;
  json["base"] =
      report.names.base.empty() ? Json(nullptr) : Json(report.names.base);
  json["dry_run"] = report.dry_run;
  json["saved"] = report.saved;
  json["added"] = counts.added;
  json["updated"] = counts.updated;
  json["deleted"] = counts.deleted;
  json["conflicts"] = counts.conflicts;
  Json changes = Json::array();
  for (const MergeChange& change : result.changes) {
    Json item;
    item["action"] = action_name(change.action);
    item["id"] = change.id;
    item["title"] = change.title;
    if (change.action == MergeAction::kConflict && change.copy_id.empty()) {
      item["winner"] = side_name(change.side);
      item["loser_kept_in"] = "history";
    } else if (change.action == MergeAction::kConflict) {
      item["winner"] = side_name(change.side);
      item["loser_kept_in"] = "copy";
      item["copy_id"] = change.copy_id;
      item["copy_title"] = change.copy_title;
      item["copy_added"] = change.copy_added;
    } else if (change.action == MergeAction::kMerged) {
      item["newer"] = side_name(change.side);
    } else if (change.action == MergeAction::kKept) {
      item["deleted_in"] = side_name(change.side);
    }
    changes.push_back(std::move(item));
  }
  json["changes"] = std::move(changes);
  std::cout << json_for_terminal(
                   json.dump(2, ' ', false, Json::error_handler_t::replace))
            << '\n';
}

struct MergePlan {
  std::string vault;
  VaultKey* master = nullptr;
  VaultHandle other;
  VaultHandle base;  // null: no base
  // To open BASE again where it was let go before the whole lists turned
  // out to be needed.
  std::string base_path;
  const Secret* base_password = nullptr;
  MergeNames names;
  bool dry_run = false;
  bool json = false;
  bool copies = false;
  double wait_seconds = 0;
  bool private_file = false;  // git's own temporary file: no lock
};

// The plan of merging the opened |other| and |base| into |vault_path|,
// taking their handles.
MergePlan plan_of(const std::string& vault_path, VaultKey& master, Side& other,
                  Side& base, const std::string& base_path) {
  MergePlan plan;
  plan.vault = vault_path;
  plan.master = &master;
  plan.other = std::move(other.vault);
  plan.base = std::move(base.vault);
  plan.base_path = base_path;
  plan.base_password = base.password;
  return plan;
}

// Opens the vault, under its writer (in |writer|) unless this is a dry run.
VaultHandle open_mine(const MergePlan& plan,
                      std::optional<VaultWriter>& writer) {
  if (plan.dry_run) {
    return plan.master->open(plan.vault);
  }
  if (plan.private_file) {
    writer.emplace(plan.vault, VaultWriter::PrivateFile{});
  } else {
    writer.emplace(plan.vault, plan.wait_seconds);
  }
  return writer->open(*plan.master);
}

void print_report(const MergePlan& plan, const MergeResult& result,
                  bool saved) {
  Report report{plan.names, plan.dry_run, saved};
  if (plan.json) {
    print_json(result, report);
  } else {
    print_text(result, report);
  }
}

// Merges the whole lists of records, for vaults whose ids do not each name
// one slot. OTHER and BASE are closed as soon as their entries are listed:
// a vault's records take memory twice, in the handle and in the list.
void merge_lists(MergePlan& plan) {
  EntryList other_entries = list_entries(*plan.other);
  plan.other.reset();
  bool has_base = plan.base != nullptr;
  EntryList base_entries;
  if (has_base) {
    base_entries = list_entries(*plan.base);
    plan.base.reset();
  }
  EntryRefs base_refs = refs_of(base_entries);
  const EntryRefs* base = has_base ? &base_refs : nullptr;

  std::optional<VaultWriter> writer;
  VaultHandle mine = open_mine(plan, writer);
  EntryList my_entries = list_entries(*mine);
  MergeResult result =
      merge_entries(refs_of(my_entries), refs_of(other_entries), base,
                    plan.names, plan.copies);
  bool saved = false;
  if (!plan.dry_run && result.changes_vault) {
    replace_entries(*mine, my_entries, result.entries);
    writer->commit(*mine);
    saved = true;
  }
  print_report(plan, result, saved);
}

// Merges into the vault under its writer, and saves once if anything
// changed; then reports. The records are compared one id at a time and the
// merge is built in the vault's own handle (vault/merge_in_place.h), BASE
// being let go before the vault is opened.
void merge_into(MergePlan& plan) {
  std::optional<BaseSummary> base;
  if (plan.base != nullptr) {
    base = summarize_base(*plan.base, *plan.other);
    if (!base) {
      merge_lists(plan);
      return;
    }
    plan.base.reset();
  }
  std::optional<VaultWriter> writer;
  VaultHandle mine = open_mine(plan, writer);
  std::optional<MergeResult> result = merge_in_place(
      *mine, *plan.other, base ? &*base : nullptr, !plan.dry_run, plan.copies);
  if (!result) {
    // Nothing was changed in the vault's handle; the lists are merged
    // under a lock of their own.
    mine.reset();
    writer.reset();
    if (base) {
      plan.base = open_vault_file(plan.base_path, *plan.base_password);
    }
    merge_lists(plan);
    return;
  }
  bool saved = false;
  if (!plan.dry_run && result->changes_vault) {
    writer->commit(*mine);
    saved = true;
  }
  print_report(plan, *result, saved);
}

std::string utc_iso_time(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm parts {};
  char text[40];
  if (static_cast<int64_t>(t) == seconds && gmtime_r(&t, &parts) != nullptr &&
      strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts) > 0) {
    return text;
  }
  return std::to_string(seconds);
}

// "    label: text", with no space at the end of the line when |text| is
// empty, so that diffs show no trailing white space.
void print_labelled(const char* label, const std::string& text) {
  std::cout << "    " << label << ':' << (text.empty() ? "" : " ") << text
            << '\n';
}

// The password options of a merged vault: --other-password-file and -fd,
// or --base-password-file and -fd.
void add_merged_vault_password(CommandSetup& command, MergeOptions& merge) {
  add_secret_source(command, merge.other_password, "other-password",
                    "master password of OTHER (default: VAULT's)");
  add_secret_source(command, merge.base_password, "base-password",
                    "master password of BASE (default: OTHER's or VAULT's)");
}

}  // namespace

CommandRun add_merge(CommandSetup& command) {
  auto options = std::make_shared<MergeOptions>();
  CLI::App* merge_command = command.app;
  add_vault(command, options->vault);
  merge_command->add_option("OTHER", options->other, "the vault merged in")
      ->required()
      ->type_name("");
  CLI::Option* base =
      merge_command
          ->add_option("--base", options->base,
                       "the version both came from: a deletion on one side "
                       "then counts")
          ->type_name("BASE");
  merge_command->add_flag("--dry-run", options->dry_run,
                          "list what would happen; save nothing");
  merge_command->add_flag(
      "--copies", options->copies,
      "keep the older of two versions changed on both sides as a conflict "
      "copy, not in the entry's history");
  add_wait(command, options->vault);
  add_json(command, options->json);
  add_master_password(command, options->vault, "master password of VAULT");
  add_merged_vault_password(command, *options);
  merge_command->get_option("--base-password-file")->needs(base);
  merge_command->get_option("--base-password-fd")->needs(base);
  return [options] { run_merge(*options); };
}

CommandRun add_merge_driver(CommandSetup& command) {
  auto options = std::make_shared<MergeOptions>();
  CLI::App* driver = command.app;
  driver->add_option("BASE", options->base, "%O: the common version, or empty")
      ->required()
      ->type_name("");
  driver
      ->add_option("OURS", options->vault.vault,
                   "%A: our version; gets the merge")
      ->required()
      ->type_name("");
  driver->add_option("THEIRS", options->other, "%B: their version")
      ->required()
      ->type_name("");
  driver->add_option("PATH", options->shown_path, "%P: the path, for messages")
      ->type_name("");
  add_quiet(command, options->vault);
  add_master_password(command, options->vault,
                      std::string("master password (default: the file ") +
                          kPasswordFileVariable + " names)");
  add_merged_vault_password(command, *options);
  return [options] { run_merge_driver(*options); };
}

CommandRun add_textconv(CommandSetup& command) {
  auto options = std::make_shared<VaultOptions>();
  CLI::App* textconv = command.app;
  textconv->add_option("FILE", options->vault, "the vault file")
      ->required()
      ->type_name("");
  add_master_password(command, *options,
                      std::string("master password (default: the file ") +
                          kPasswordFileVariable + " names)");
  return [options] { run_textconv(*options); };
}

void run_merge(const MergeOptions& options) {
  const std::string& vault_path = options.vault.vault;
  check_vault_readable(vault_path);
  check_vault_readable(options.other);
  if (!options.base.empty()) {
    check_vault_readable(options.base);
  }
  if (same_file(vault_path, options.other)) {
    throw Failure(kExitUsage, for_terminal(options.other) +
                                  " is the vault itself; nothing to merge");
  }
  // Every password is read, and OTHER and BASE opened, before the vault is
  // locked, so that no prompt holds up another writer. Through the agent
  // the vault's own master password is not known here, so it is not tried
  // on OTHER and BASE.
  VaultKey master = master_for(options.vault);
  std::vector<const Secret*> known;
  if (!master.through_agent()) {
    known.push_back(&master.password());
  }
  Secret other_typed;
  Side other = open_side(options.other, options.other_password, known, true,
                         other_typed);
  Secret base_typed;
  Side base;
  if (!options.base.empty()) {
    try {
      std::vector<const Secret*> tried = {other.password};
      tried.insert(tried.end(), known.begin(), known.end());
      base = open_side(options.base, options.base_password, tried, false,
                       base_typed);
    } catch (const Failure& failure) {
      if (failure.exit_code() != kExitCrypto || given(options.base_password)) {
        throw;
      }
      // No password so far opens BASE, so one is asked for: OTHER's
      // records are let go while it is typed, and OTHER is read again.
      other.vault.reset();
      base =
          open_side(options.base, options.base_password, {}, true, base_typed);
      other.vault = open_vault_file(options.other, *other.password);
    }
  }
  MergePlan plan = plan_of(vault_path, master, other, base, options.base);
  plan.names = {vault_path, options.other, options.base};
  plan.dry_run = options.dry_run;
  plan.json = options.json;
  plan.copies = options.copies;
  plan.wait_seconds = options.vault.wait_seconds;
  merge_into(plan);
}

void run_merge_driver(const MergeOptions& options) {
  const std::string& vault_path = options.vault.vault;
  check_vault_readable(vault_path);
  check_vault_readable(options.other);
  // A file added on both branches has no common version: git gives an
  // empty file for it.
  bool has_base = !is_empty_file(options.base);
  if (has_base) {
    check_vault_readable(options.base);
  }
  VaultKey master(read_secret(driver_master_source(options.vault.master), "",
                              "", kMaxMasterPassword));
  Secret other_typed;
  Side other = open_side(options.other, options.other_password,
                         {&master.password()}, false, other_typed);
  Secret base_typed;
  Side base;
  if (has_base) {
    base = open_side(options.base, options.base_password,
                     {other.password, &master.password()}, false, base_typed);
  }
  MergePlan plan = plan_of(vault_path, master, other, base, options.base);
  if (options.shown_path.empty()) {
    plan.names = {vault_path, options.other, has_base ? options.base : ""};
  } else {
    plan.names = {options.shown_path + " (ours)",
                  options.shown_path + " (theirs)",
                  has_base ? options.shown_path + " (base)" : ""};
  }
  plan.private_file = true;
  merge_into(plan);
}

void run_textconv(const VaultOptions& options) {
  // git may hand over an empty file for a side where the vault is absent.
  if (is_empty_file(options.vault)) {
    return;
  }
  check_vault_readable(options.vault);
  Secret master = read_secret(driver_master_source(options.master), "", "",
                              kMaxMasterPassword);
  VaultHandle vault = open_vault_file(options.vault, master);
  EntryList all = list_entries(*vault);
  EntryRefs rows = refs_of(all);
  // By id, so that a change shows as a change of that entry's lines
  // wherever the entry sits in the file.
  std::sort(rows.begin(), rows.end(),
            [](const kess_entry* a, const kess_entry* b) {
              return text_of(a->id) < text_of(b->id);
            });
  for (const kess_entry* entry : rows) {
    std::cout << for_terminal(text_of(entry->id)) << "  "
              << for_terminal(text_of(entry->title)) << '\n';
    print_labelled("username", for_terminal(text_of(entry->username)));
    print_labelled("url", for_terminal(text_of(entry->url)));
    print_labelled("modified", utc_iso_time(entry->modified));
  }
}

}  // namespace kess_cli
