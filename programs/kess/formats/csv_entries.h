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

#include "entries/entry_refs.h"
#include "secrets/secret.h"

namespace kess_cli {

// Where the text of one field lies in CsvTable::pool.
struct CsvField {
  size_t offset = 0;
  size_t size = 0;
};

// The records of a CSV file, the header row first, each a list of fields.
// The text of every field is in one wiped block, not in a block per field.
struct CsvTable {
  Secret pool;
  std::vector<std::vector<CsvField>> records;

  std::string_view text(CsvField field) const {
    return pool.view().substr(field.offset, field.size);
  }
};

// Reads the records of |text|, a CSV file named |file| in messages. A UTF-8
// byte order mark in front is skipped. Refuses (kExitUsage) text that is
// not well-formed CSV and a file with no record at all; every record must
// have as many fields as the first. Throws a Failure naming the file and
// the record.
CsvTable read_csv(const Secret& text, const std::string& file);

// Appends |field| to |out| quoted, its quotes doubled.
void append_quoted(Secret& out, std::string_view field);

// The CSV text of |entries|, header first, in their order.
Secret format_entries_csv(const EntryRefs& entries);

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_CSV_ENTRIES_H_
