// Entries as CSV (RFC 4180): a header row, then one record per entry, every
// field quoted, quotes doubled, records ended by CRLF. Fields may hold
// commas, quotes and line breaks. This is the shape that common password
// managers export and import.
//
// Every byte of the text, the parser's own buffer included, lives in wiped
// memory: the file holds passwords.
#ifndef KESS_PROGRAMS_KESS_CSV_ENTRIES_H_
#define KESS_PROGRAMS_KESS_CSV_ENTRIES_H_

#include <stddef.h>

#include <string>
#include <string_view>
#include <vector>

#include "render.h"
#include "secret.h"

namespace kess_cli {

// Where the text of one field lies in CsvEntries::pool.
struct CsvField {
  size_t offset = 0;
  size_t size = 0;
};

// One record of an imported file, by column.
struct CsvEntry {
  size_t row = 0;  // as a spreadsheet counts: the header is row 1
  CsvField title;
  CsvField username;
  CsvField password;
  CsvField url;
  CsvField notes;
};

// The records of an imported file. The text of every field is in one
// wiped block, not in a block per field.
struct CsvEntries {
  Secret pool;
  std::vector<CsvEntry> rows;

  std::string_view text(CsvField field) const {
    return pool.view().substr(field.offset, field.size);
  }
};

// Reads the records of |text|, a CSV file named |file| in messages. The
// header names the columns Title, Username, Password, URL and Notes, in any
// order and any case; other columns are ignored, a missing one is refused.
// A UTF-8 byte order mark in front is skipped. Every record has as many
// fields as the header. Throws a Failure naming the file and the record.
CsvEntries parse_entries_csv(const Secret& text, const std::string& file);

// The CSV text of |entries|, header first, in their order.
Secret format_entries_csv(const EntryRefs& entries);

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_CSV_ENTRIES_H_
