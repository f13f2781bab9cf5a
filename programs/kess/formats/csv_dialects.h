// The CSV forms of the password managers people move from, told apart by
// their header rows, and the rows of an import read through them.
//
// Each dialect lists the columns it knows, by name (matched in any case)
// and by the role the column plays. Columns that kess does not carry into a
// record (a folder, a TOTP secret, custom fields, and columns no dialect
// knows) are kept per row in CsvRow::ignored, by name and role, so that a
// later mapping of them needs no change to the reading.
#ifndef KESS_PROGRAMS_KESS_CSV_DIALECTS_H_
#define KESS_PROGRAMS_KESS_CSV_DIALECTS_H_

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/csv_entries.h"
#include "secrets/secret.h"

namespace kess_cli {

enum class ColumnRole {
  // Carried into the record.
  kTitle,
  kUsername,
  kPassword,
  kUrl,
  kNotes,
  kCreated,   // the record's created
  kModified,  // the record's modified
  kType,      // Bitwarden: "login", or "note" for a secure note
  // Known, not carried yet.
  kFolder,
  kTotp,
  kCustomFields,
  kOther,    // known to the dialect, of no use to a record (an icon, a guid)
  kUnknown,  // a column the dialect does not know
};

// How a dialect writes times.
enum class TimeFormat {
  kNone,
  kEpochMilliseconds,  // Firefox: "1714567890123"
  kIso8601,            // KeePassXC: "2024-05-01T12:34:56Z"
};

struct DialectColumn {
  std::string_view name;
  ColumnRole role;
  bool required;
};

struct CsvDialect {
  std::string_view name;  // for the summary: "Bitwarden"
  std::vector<DialectColumn> columns;
  TimeFormat times;
};

// Every dialect, in the order in which a tie is decided.
const std::vector<CsvDialect>& csv_dialects();

// A column of the file that no record field takes.
struct IgnoredColumn {
  std::string name;  // as the header writes it
  ColumnRole role;   // kFolder, kTotp, kCustomFields, kOther or kUnknown
};

// One row of the file as a record would take it. A title left empty by the
// file is the host of the url, where there is one.
struct CsvRow {
  size_t row = 0;  // as a spreadsheet counts: the header is row 1
  CsvField title;
  CsvField username;
  CsvField password;
  CsvField url;
  CsvField notes;
  std::optional<int64_t> created;  // seconds since the epoch
  std::optional<int64_t> modified;
  bool login = true;  // false: a Bitwarden row of another type
  // The fields of CsvImport::ignored, in its order.
  std::vector<CsvField> ignored;
};

struct CsvImport {
  const CsvDialect* dialect = nullptr;
  std::vector<IgnoredColumn> ignored;
  CsvTable table;
  std::vector<CsvRow> rows;

  std::string_view text(CsvField field) const { return table.text(field); }
  // The field of |row| in the first ignored column of |role|, if any.
  std::optional<CsvField> ignored_field(const CsvRow& row,
                                        ColumnRole role) const;
};

// Reads |text|, a CSV file named |file| in messages, in the dialect that
// its header row names: the dialect whose required columns are all there
// and that knows the most of the header's names (a tie goes to the earlier
// dialect). A header that fits none, a known column given twice and a time
// that cannot be read are refused (kExitUsage), naming the file, the row
// and the column. Reading stops at the first row past |most_rows| (see
// read_csv): the table is then cut short, and |rows| those before it.
CsvImport read_import_csv(const Secret& text, const std::string& file,
                          size_t most_rows = SIZE_MAX);

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_CSV_DIALECTS_H_
