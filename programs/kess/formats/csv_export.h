// kess export in the CSV forms of other password managers, so that the
// rich data goes with the entries: Bitwarden's and KeePassXC's, with the
// columns that kess import reads back (csv_dialects.h, import_rich.h).
//
// What the forms have no column for is left out, and export says so on
// standard error, by entry:
//  - tags: the one folder (Bitwarden) or group (KeePassXC, under "Root/")
//    takes the first tag; the others are not written;
//  - custom fields: Bitwarden's fields column, one "name: value" a line,
//    which cannot tell a secret field (they come back as plain ones) nor
//    carry a value with a line break or with spaces at its ends, or a name
//    with ": " in it; KeePassXC's CSV has no column for them;
//  - the password history and the trash mark are in neither, as in kess's
//    own CSV; only --json carries them.
#ifndef KESS_PROGRAMS_KESS_CSV_EXPORT_H_
#define KESS_PROGRAMS_KESS_CSV_EXPORT_H_

#include <string>
#include <vector>

#include "entries/entry_refs.h"
#include "output/export_buffer.h"
#include "secrets/secret.h"

namespace kess_cli {

enum class ExportForm { kKess, kBitwarden, kKeePassXc };

// The names of --format, in ExportForm's order.
const std::vector<std::string>& export_form_names();
ExportForm export_form_of(const std::string& name);

// The CSV text in |form|, which is not kKess (that is EntriesCsvWriter),
// of entries handed in one at a time into |out|: header first, in their
// order.
class DialectCsvWriter {
 public:
  DialectCsvWriter(ExportForm form, ExportBuffer& out);
  void add(const kess_entry& entry);
  // Hands the rest of the text on. One line each, for standard error: what
  // the form could not carry.
  std::vector<std::string> finish();

 private:
  ExportForm form_;
  ExportBuffer& out_;
  std::vector<std::string> left_out_;
};

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_CSV_EXPORT_H_
