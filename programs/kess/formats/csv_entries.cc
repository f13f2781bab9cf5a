#include "formats/csv_entries.h"

#include "kessarin.h"

#include <csv.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <new>
#include <string_view>
#include <utility>

#include "cli/errors.h"
#include "entries/entry_fields.h"
#include "output/render.h"
#include "rich/rich_data.h"

namespace kess_cli {
namespace {

// libcsv collects each field in one buffer that it grows with its realloc
// function and releases with its free function. These keep the block's
// size in front of it, so that every block can be wiped before it goes.
// libcsv asks for a fixed step more each time; the block doubles instead,
// so that a long field costs copies in proportion to its length, not to
// its square.
constexpr size_t kSizeHeader = alignof(std::max_align_t);

// No field can be longer than the largest part of an entry, its rich-data
// area (where a Bitwarden fields cell goes): a longer one is refused while
// it is read, before the rest of it is collected.
constexpr size_t kMostAFieldHolds = rich_capacity(KESS_EXTENSION_B_SIZE);

// The input goes to libcsv in pieces of this size, and the field it is
// inside is measured after each.
constexpr size_t kParseStep = size_t{64} << 10;

void wipe_block(unsigned char* block) {
  size_t size = 0;
  memcpy(&size, block, sizeof size);
  wipe_secret(block, kSizeHeader + size);
  free(block);
}

void* wiping_realloc(void* old, size_t size) {
  size_t old_size = 0;
  if (old != nullptr) {
    memcpy(&old_size, static_cast<unsigned char*>(old) - kSizeHeader,
           sizeof old_size);
    if (size <= old_size) {
      return old;
    }
    if (old_size <= (static_cast<size_t>(-1) - kSizeHeader) / 2) {
      size = std::max(size, old_size * 2);
    }
  }
  if (size > static_cast<size_t>(-1) - kSizeHeader) {
    return nullptr;
  }
  auto* block = static_cast<unsigned char*>(malloc(kSizeHeader + size));
  if (block == nullptr) {
    return nullptr;  // libcsv keeps the old block
  }
  memcpy(block, &size, sizeof size);
  unsigned char* data = block + kSizeHeader;
  if (old != nullptr) {
    memcpy(data, old, old_size);
    wipe_block(static_cast<unsigned char*>(old) - kSizeHeader);
  }
  return data;
}

void wiping_free(void* data) {
  if (data != nullptr) {
    wipe_block(static_cast<unsigned char*>(data) - kSizeHeader);
  }
}

// Spaces are part of a field (RFC 4180); libcsv would trim them.
int no_space(unsigned char) { return 0; }

class Parser {
 public:
  Parser() {
    if (csv_init(&parser_, CSV_STRICT | CSV_STRICT_FINI) != 0) {
      throw std::bad_alloc();
    }
    csv_set_realloc_func(&parser_, wiping_realloc);
    csv_set_free_func(&parser_, wiping_free);
    csv_set_space_func(&parser_, no_space);
  }
  ~Parser() { csv_free(&parser_); }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
  csv_parser* get() { return &parser_; }

 private:
  csv_parser parser_{};
};

// What the callbacks collect. They run inside C code, so they throw
// nothing: a failed allocation is noted and checked afterwards.
struct Collected {
  Secret pool;  // sized for the whole input, so it never grows
  std::vector<std::vector<CsvField>> records;
  std::vector<CsvField> current;
  size_t most_records = SIZE_MAX;  // the header included
  bool out_of_memory = false;
  bool too_long = false;  // a field passed kMostAFieldHolds
};

// Whether the records past the last one wanted have begun.
bool full(const Collected& collected) {
  return collected.records.size() > collected.most_records;
}

void on_field(void* data, size_t size, void* state) noexcept {
  auto* collected = static_cast<Collected*>(state);
  if (collected->out_of_memory || collected->too_long || full(*collected)) {
    return;
  }
  if (size > kMostAFieldHolds) {
    collected->too_long = true;
    return;
  }
  try {
    CsvField field{collected->pool.size(), size};
    if (size != 0) {
      collected->pool.append({static_cast<const char*>(data), size});
    }
    collected->current.push_back(field);
  } catch (const std::exception&) {
    collected->out_of_memory = true;
  }
}

void on_record(int, void* state) noexcept {
  auto* collected = static_cast<Collected*>(state);
  if (collected->out_of_memory || collected->too_long || full(*collected)) {
    return;
  }
  try {
    collected->records.push_back(std::move(collected->current));
    collected->current.clear();
  } catch (const std::exception&) {
    collected->out_of_memory = true;
  }
}

}  // namespace

void append_quoted(Secret& out, std::string_view field, bool formula_mark) {
  out.push_back('"');
  if (formula_mark) {
    out.push_back('\'');
  }
  for (char c : field) {
    if (c == '"') {
      out.push_back('"');
    }
    out.push_back(c);
  }
  out.push_back('"');
}

CsvTable read_csv(const Secret& text, const std::string& file,
                  size_t most_rows) {
  std::string_view input = text.view();
  if (input.substr(0, 3) == "\xEF\xBB\xBF") {
    input.remove_prefix(3);
  }
  Collected collected;
  collected.most_records = most_rows == SIZE_MAX ? SIZE_MAX : most_rows + 1;
  collected.pool.reserve(input.size());
  auto refuse_too_long = [&] {
    throw Failure(kExitTooLong,
                  file + " row " +
                      std::to_string(collected.records.size() + 1) +
                      ": a field is over " + std::to_string(kMostAFieldHolds) +
                      " bytes, the most an entry holds; nothing imported");
  };
  {
    Parser parser;
    for (size_t at = 0; at < input.size(); at += kParseStep) {
      size_t step = std::min(kParseStep, input.size() - at);
      size_t parsed = csv_parse(parser.get(), input.data() + at, step, on_field,
                                on_record, &collected);
      // Whatever follows the last record wanted is not read, even where
      // the parser stopped on it.
      if (full(collected)) {
        break;
      }
      if (collected.too_long || parser.get()->entry_pos > kMostAFieldHolds) {
        refuse_too_long();
      }
      if (parsed != step) {
        if (csv_error(parser.get()) == CSV_ENOMEM) {
          throw std::bad_alloc();
        }
        throw Failure(kExitUsage,
                      for_terminal(file) + " row " +
                          std::to_string(collected.records.size() + 1) +
                          ": not well-formed CSV (a quote inside an unquoted "
                          "field, or text after a closing quote)");
      }
    }
    if (!full(collected) &&
        csv_fini(parser.get(), on_field, on_record, &collected) != 0) {
      throw Failure(kExitUsage,
                    for_terminal(file) + " ends inside a quoted field");
    }
    if (collected.too_long) {
      refuse_too_long();
    }
  }
  if (collected.out_of_memory) {
    throw std::bad_alloc();
  }
  if (collected.records.empty()) {
    throw Failure(kExitUsage, for_terminal(file) +
                                  " is empty; it needs a header row (" +
                                  "Title,Username,Password,URL,Notes)");
  }
  CsvTable table;
  table.cut_short = full(collected);
  table.pool = std::move(collected.pool);
  table.records = std::move(collected.records);
  if (table.cut_short) {
    table.records.pop_back();  // the first record past those wanted
  }
  size_t columns = table.records.front().size();
  for (size_t r = 1; r < table.records.size(); ++r) {
    size_t fields = table.records[r].size();
    if (fields != columns) {
      throw Failure(kExitUsage,
                    for_terminal(file) + " row " + std::to_string(r + 1) +
                        " has " + std::to_string(fields) +
                        " fields; the header has " + std::to_string(columns));
    }
  }
  return table;
}

bool needs_formula_mark(std::string_view cell) {
  size_t first = cell.find_first_not_of('\'');
  return first != std::string_view::npos &&
         std::string_view("=+-@\t\r").find(cell[first]) !=
             std::string_view::npos;
}

EntriesCsvWriter::EntriesCsvWriter(bool raw_cells, ExportBuffer& out)
    : raw_cells_(raw_cells), out_(out) {
  out_.text().append(kMarkedCsvStart);
}

void EntriesCsvWriter::add(const kess_entry& entry) {
  const std::array<std::string_view, 5> cells = {
      text_of(entry.title), text_of(entry.username), text_of(entry.password),
      text_of(entry.url), text_of(entry.notes)};
  Secret& rows = out_.text();
  bool first = true;
  for (std::string_view cell : cells) {
    if (!first) {
      rows.push_back(',');
    }
    first = false;
    // A cell takes the mark exactly when the file does and it needs one:
    // the file is marked when any of its cells needs one.
    bool mark = !raw_cells_ && needs_formula_mark(cell);
    marked_ = marked_ || mark;
    append_quoted(rows, cell, mark);
  }
  rows.append("\r\n");
  out_.entry_done();
}

size_t EntriesCsvWriter::finish() {
  out_.flush();
  constexpr size_t kByteOrderMark = 3;
  return marked_ ? 0 : kByteOrderMark;
}

void take_off_formula_marks(std::string_view text, CsvTable& table) {
  if (text.substr(0, kMarkedCsvStart.size()) != kMarkedCsvStart) {
    return;
  }
  for (size_t r = 1; r < table.records.size(); ++r) {
    for (CsvField& field : table.records[r]) {
      std::string_view cell = table.text(field);
      if (!cell.empty() && cell[0] == '\'' &&
          needs_formula_mark(cell.substr(1))) {
        ++field.offset;
        --field.size;
      }
    }
  }
}

}  // namespace kess_cli
