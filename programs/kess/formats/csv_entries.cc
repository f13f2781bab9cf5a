#include "formats/csv_entries.h"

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

namespace kess_cli {
namespace {

// libcsv collects each field in one buffer that it grows with its realloc
// function and releases with its free function. These keep the block's
// size in front of it, so that every block can be wiped before it goes.
constexpr size_t kSizeHeader = alignof(std::max_align_t);

void wipe_block(unsigned char* block) {
  size_t size = 0;
  memcpy(&size, block, sizeof size);
  wipe(block, kSizeHeader + size);
  free(block);
}

void* wiping_realloc(void* old, size_t size) {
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
    unsigned char* old_block = static_cast<unsigned char*>(old) - kSizeHeader;
    size_t old_size = 0;
    memcpy(&old_size, old_block, sizeof old_size);
    memcpy(data, old, std::min(old_size, size));
    wipe_block(old_block);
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
  bool out_of_memory = false;
};

void on_field(void* data, size_t size, void* state) noexcept {
  auto* collected = static_cast<Collected*>(state);
  if (collected->out_of_memory) {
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
  if (collected->out_of_memory) {
    return;
  }
  try {
    collected->records.push_back(std::move(collected->current));
    collected->current.clear();
  } catch (const std::exception&) {
    collected->out_of_memory = true;
  }
}

constexpr std::array<std::string_view, 5> kColumns = {
    "Title", "Username", "Password", "URL", "Notes"};

}  // namespace

void append_quoted(Secret& out, std::string_view field) {
  out.push_back('"');
  for (char c : field) {
    if (c == '"') {
      out.push_back('"');
    }
    out.push_back(c);
  }
  out.push_back('"');
}

CsvTable read_csv(const Secret& text, const std::string& file) {
  std::string_view input = text.view();
  if (input.substr(0, 3) == "\xEF\xBB\xBF") {
    input.remove_prefix(3);
  }
  Collected collected;
  collected.pool.reserve(input.size());
  {
    Parser parser;
    size_t parsed = csv_parse(parser.get(), input.data(), input.size(),
                              on_field, on_record, &collected);
    if (parsed != input.size()) {
      if (csv_error(parser.get()) == CSV_ENOMEM) {
        throw std::bad_alloc();
      }
      throw Failure(kExitUsage,
                    for_terminal(file) + " row " +
                        std::to_string(collected.records.size() + 1) +
                        ": not well-formed CSV (a quote inside an unquoted "
                        "field, or text after a closing quote)");
    }
    if (csv_fini(parser.get(), on_field, on_record, &collected) != 0) {
      throw Failure(kExitUsage,
                    for_terminal(file) + " ends inside a quoted field");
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
  table.pool = std::move(collected.pool);
  table.records = std::move(collected.records);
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

Secret format_entries_csv(const EntryRefs& entries) {
  Secret out(4096);
  for (size_t c = 0; c < kColumns.size(); ++c) {
    if (c != 0) {
      out.push_back(',');
    }
    append_quoted(out, kColumns[c]);
  }
  out.append("\r\n");
  for (const kess_entry* entry : entries) {
    append_quoted(out, text_of(entry->title));
    out.push_back(',');
    append_quoted(out, text_of(entry->username));
    out.push_back(',');
    append_quoted(out, text_of(entry->password));
    out.push_back(',');
    append_quoted(out, text_of(entry->url));
    out.push_back(',');
    append_quoted(out, text_of(entry->notes));
    out.append("\r\n");
  }
  return out;
}

}  // namespace kess_cli
