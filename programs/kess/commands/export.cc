/*
 * Writes every record of a vault to a plain-text file. The target is checked and the user asked
 * before the vault is opened; then one of three writers (JSON, kess CSV or another manager's CSV)
 * turns each record into text, which flows through an ExportBuffer into a PrivateFileWriter. The
 * writer's finish() has to come before the file's own finish(), and an error on the way skips the
 * latter.
 */
#include "commands/export.h"

#include <unistd.h>

#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/errors.h"
#include "commands/common.h"
#include "formats/csv_dialects.h"
#include "formats/csv_entries.h"
#include "formats/csv_export.h"
#include "output/export_buffer.h"
#include "output/progress.h"
#include "output/render.h"
#include "output/rich_render.h"
#include "secrets/secret_input.h"
#include "sys/private_file.h"
#include "vault/listing.h"
#include "vault/record_reader.h"
#include "vault/vault_access.h"

#include <CLI/CLI.hpp>

namespace kess_cli {

CommandRun add_export(CommandSetup& command) {
  auto options = std::make_shared<ExportOptions>();
  CLI::App* export_command = command.app;
  add_vault(command, options->vault);
  export_command->add_option("FILE", options->file, "the CSV file to write")
      ->required()
      ->type_name("");
  export_command->add_flag("--force", options->force,
                           "replace FILE if it exists (never a vault file)");
  export_command->add_flag("--yes", options->yes,
                           "write without asking on a terminal");
  export_command->add_flag(
      "--unsafe-named-temp", options->unsafe_named_temp,
      "where FILE's file system cannot make unnamed files (some FUSE and "
      "network mounts), write through a named temporary file beside it, "
      "which a kill -9 can leave there with every password");
  // The option is kept so that --format and --raw-cells below can exclude it: both shape CSV and
  // mean nothing for JSON.
  CLI::Option* json_export =
      export_command->add_flag("--json", options->json,
                               "write kess's JSON, rich data included, in "
                               "place of CSV");
  export_command
      ->add_option("--format", options->format,
                   "the CSV form: kess (Title, Username, Password, URL, "
                   "Notes; the default), bitwarden or keepassxc (with the "
                   "first tag as folder or group, the TOTP secret and, for "
                   "bitwarden, the custom fields)")
      ->type_name("FORM")
      ->check(CLI::IsMember(export_form_names()))
      ->excludes(json_export);
  export_command
      ->add_flag("--raw-cells", options->raw_cells,
                 "in the kess form, write cells that begin with =, +, -, @, "
                 "a tab or a CR as they are, without the ' that keeps a "
                 "spreadsheet from running them as formulas")
      ->excludes(json_export);
  add_master_password(command, options->vault);
  return [options] { run_export(*options); };
}

void run_export(const ExportOptions& options) {
  // This must come before the target checks, as --force would otherwise allow the vault to be
  // replaced by its own export.
  if (same_file(options.vault.vault, options.file)) {
    throw Failure(kExitUsage, for_terminal(options.file) +
                                  " is the vault itself; export writes a "
                                  "new CSV file");
  }
  const std::string& target = options.file;
  PrivateFileOptions file_options{options.force, options.unsafe_named_temp};
  check_private_file_target(target, file_options);
  // The question depends on standard error being a terminal: with it redirected, as in a script,
  // the export goes ahead unasked even without --yes.
  if (!options.yes && isatty(STDERR_FILENO) &&
      !confirm_on_terminal("kess: " + for_terminal(target) +
                           " will hold every password of the vault in plain "
                           "text. Write it? [y/N] ")) {
    throw Failure(kExitCancelled,
                  "nothing written (--yes skips this question)");
  }
  VaultHandle vault = open_for(options.vault);
  ExportForm form = export_form_of(options.format);
  // Written as it is made: the text is never held whole.
  PrivateFileWriter file(target, file_options);
  // The buffer holds a reference to the file, so it is declared after it and destroyed before it.
  ExportBuffer out([&file](std::string_view piece) { file.write(piece); });
  std::vector<std::string> left_out;
  {
    RecordReader records(*vault);
    // Generic, because the three writers share no type here but all take records through add().
    // The count passed to Progress is of records done, hence i + 1.
    auto write_all = [&records](auto& writer) {
      Progress progress("exporting", records.size());
      for (size_t i = 0; i < records.size(); ++i) {
        writer.add(records[i]);
        progress.update(i + 1);
      }
    };
    if (options.json) {
      JsonExportWriter writer(out);
      write_all(writer);
      writer.finish();
    } else if (form == ExportForm::kKess) {
      EntriesCsvWriter writer(options.raw_cells, out);
      write_all(writer);
      // What is to be cut from the front is known only once the last record is written, so the cut
      // is made here, while the file is still unfinished.
      file.drop_front(writer.finish());
    } else {
      DialectCsvWriter writer(form, out);
      write_all(writer);
      left_out = writer.finish();
    }
  }
  // The reader refers to the vault, so the block above ends its life first. The vault is then let
  // go before the file is completed.
  vault.reset();
  file.finish();
  // Filled by the DialectCsvWriter branch alone; the JSON and kess forms leave it empty. It is
  // shown after file.finish(), when the export stands.
  for (const std::string& line : left_out) {
    std::cerr << line << '\n';
  }
  std::cerr << "warning: " << for_terminal(target)
            << " holds every password of the vault in plain text; delete "
               "it once it has served\n";
}

}  // namespace kess_cli
