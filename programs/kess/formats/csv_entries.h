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
#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

#include "entries/entry_refs.h"
#include "output/export_buffer.h"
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
  // The file has more rows than the reader was to take: reading stopped at
  // the first one past them, which |records| leaves out.
  bool cut_short = false;

  std::string_view text(CsvField field) const {
    return pool.view().substr(field.offset, field.size);
  }
};

// Reads the records of |text|, a CSV file named |file| in messages. A UTF-8
// byte order mark in front is skipped. Refuses (kExitUsage) text that is
// not well-formed CSV and a file with no record at all; every record must
// have as many fields as the first. Throws a Failure naming the file and
// the record. Reading stops, and the table is |cut_short|, at the first
// record past |most_rows| after the header, so that a file too big for its
// use costs no more than that to refuse.
CsvTable read_csv(const Secret& text, const std::string& file,
                  size_t most_rows = SIZE_MAX);

// Appends |field| to |out| quoted, its quotes doubled, after a "'" when
// |formula_mark|.
void append_quoted(Secret& out, std::string_view field,
                   bool formula_mark = false);

// A spreadsheet runs a cell that begins with '=', '+', '-', '@', a tab or a
// CR as a formula, and shows as text one that begins with a "'" in front
// of such. A cell needs the mark when, past the "'" it may begin with
// already, it begins with one of those: "'=x" is marked too, so that the
// mark is taken off only where it was put on.
bool needs_formula_mark(std::string_view cell);

// How a kess CSV whose cells carry marks begins: a UTF-8 byte order mark
// (which spreadsheets take as the sign of UTF-8) and kess's header row.
// Import takes the marks off only in a file that begins so; one without
// marks is written without the byte order mark, as it always was.
constexpr std::string_view kMarkedCsvStart =
    "\xEF\xBB\xBF\"Title\",\"Username\",\"Password\",\"URL\",\"Notes\"\r\n";

// The CSV text of entries handed in one at a time, header first, in their
// order, into |out|; cells that need it get the formula mark unless
// |raw_cells|. Which header a file takes depends on every cell, yet the
// rows go out as they come (a cell's mark depends on that cell alone): so
// the text begins with the marked header, and finish() says how many of
// its first bytes to take back off where no cell took a mark.
class EntriesCsvWriter {
 public:
  EntriesCsvWriter(bool raw_cells, ExportBuffer& out);
  void add(const kess_entry& entry);
  // Hands the rest of the text on; the bytes at the start of the text that
  // are not part of it: the byte order mark of an unmarked file.
  size_t finish();

 private:
  bool raw_cells_;
  bool marked_ = false;
  ExportBuffer& out_;
};

// Takes the formula mark off every cell of |table| after the header that
// has one (a "'" before a cell that needs_formula_mark), where |text| is a
// marked kess CSV (begins with kMarkedCsvStart).
void take_off_formula_marks(std::string_view text, CsvTable& table);

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_CSV_ENTRIES_H_
