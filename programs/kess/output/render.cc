#include "output/render.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unictype.h>
#include <unistd.h>
#include <wchar.h>

#include <algorithm>
#include <array>
#include <deque>
#include <iostream>
#include <optional>
#include <utility>

#include "cli/errors.h"
#include "entries/entry_fields.h"
#include "output/json_escape.h"
#include "sys/io.h"
#include "vault/listed_entry.h"

#include <nlohmann/json.hpp>

namespace kess_cli {
namespace {

using Json = nlohmann::ordered_json;

// Widest a title, username or url cell of the table grows.
constexpr size_t kMaxCellWidth = 40;
constexpr std::string_view kMask = "********";

// Text made safe for a terminal, and its width in columns.
struct Cell {
  std::string text;
  size_t width = 0;
};

void add_escape(Cell& cell, unsigned char byte) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t before = cell.text.size();
  switch (byte) {
    case '\n':
      cell.text += "\\n";
      break;
    case '\r':
      cell.text += "\\r";
      break;
    case '\t':
      cell.text += "\\t";
      break;
    default:
      cell.text += "\\x";
      cell.text += kHex[byte >> 4];
      cell.text += kHex[byte & 0xf];
      break;
  }
  cell.width += cell.text.size() - before;
}

// The length of the well-formed UTF-8 sequence at the start of |s| and its
// code point, or 0 when the bytes are not one.
size_t utf8_sequence(std::string_view s, char32_t& code_point) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char lead = byte(0);
  size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    code_point = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    code_point = lead & 0x0f;
    low = lead == 0xe0 ? 0xa0 : 0x80;   // no overlong form
    high = lead == 0xed ? 0x9f : 0xbf;  // no surrogate
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    code_point = lead & 0x07;
    low = lead == 0xf0 ? 0x90 : 0x80;
    high = lead == 0xf4 ? 0x8f : 0xbf;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (s.size() < length || byte(1) < low || byte(1) > high) {
    return 0;
  }
  for (size_t i = 1; i < length; ++i) {
    if (i > 1 && (byte(i) < 0x80 || byte(i) > 0xbf)) {
      return 0;
    }
    code_point = (code_point << 6) | (byte(i) & 0x3f);
  }
  return length;
}

// Characters that print nothing of their own but change how the text
// around them shows: bidi overrides, embeddings, isolates and marks,
// zero-width spaces and joiners, the byte order mark, the soft hyphen, tags
// (every format character), and the line and paragraph separators. A title
// holding U+202E shows its end reversed; one holding U+2028 breaks the line.
bool is_invisible_format(char32_t code_point) {
  return uc_is_general_category(static_cast<ucs4_t>(code_point),
                                UC_CATEGORY_Cf) ||
         uc_is_general_category(static_cast<ucs4_t>(code_point),
                                UC_CATEGORY_Zl) ||
         uc_is_general_category(static_cast<ucs4_t>(code_point),
                                UC_CATEGORY_Zp);
}

// Well-formed UTF-8 passes through. Control characters (C0, DEL, C1),
// invisible format characters and bytes that are not UTF-8 become visible
// escapes, so no field can move the cursor, restyle the terminal or
// reorder what is shown. Cells wider than |max_width| are cut
// with an ellipsis; 0 means no limit.
Cell make_cell(std::string_view raw, size_t max_width = 0) {
  Cell cell;
  // Most fields are printable ASCII, one column a byte.
  if (std::all_of(raw.begin(), raw.end(),
                  [](char c) { return c >= 0x20 && c < 0x7f; })) {
    if (max_width != 0 && raw.size() > max_width) {
      cell.text.reserve(max_width + 2);
      cell.text.append(raw.substr(0, max_width - 1));
      cell.text += "\u2026";
      cell.width = max_width;
    } else {
      cell.text.assign(raw);
      cell.width = raw.size();
    }
    return cell;
  }
  cell.text.reserve(raw.size());
  // The longest run of whole characters from the start that leaves room
  // for the ellipsis: its size in bytes and its width.
  size_t kept_size = 0;
  size_t kept_width = 0;
  bool keeping = true;
  size_t i = 0;
  while (i < raw.size()) {
    auto byte = static_cast<unsigned char>(raw[i]);
    size_t before = cell.width;
    if (byte >= 0x20 && byte < 0x7f) {
      cell.text += raw[i];
      cell.width += 1;
      i += 1;
    } else if (byte < 0x80) {
      add_escape(cell, byte);
      i += 1;
    } else {
      char32_t code_point = 0;
      size_t length = utf8_sequence(raw.substr(i), code_point);
      if (length == 0) {
        add_escape(cell, byte);
        i += 1;
      } else if (code_point < 0xa0 || is_invisible_format(code_point)) {
        for (size_t k = 0; k < length; ++k) {
          add_escape(cell, static_cast<unsigned char>(raw[i + k]));
        }
        i += length;
      } else {
        cell.text.append(raw.substr(i, length));
        int columns = wcwidth(static_cast<wchar_t>(code_point));
        cell.width += columns < 0 ? 1 : static_cast<size_t>(columns);
        i += length;
      }
    }
    size_t width = cell.width - before;
    if (keeping && kept_width + width < max_width) {
      kept_width += width;
      kept_size = cell.text.size();
    } else {
      keeping = false;
    }
  }
  if (max_width != 0 && cell.width > max_width) {
    cell.text.resize(kept_size);
    cell.text += "\u2026";
    cell.width = kept_width + 1;
  }
  return cell;
}

bool is_utf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      i += 1;
      continue;
    }
    char32_t code_point = 0;
    size_t length = utf8_sequence(text.substr(i), code_point);
    if (length == 0) {
      return false;
    }
    i += length;
  }
  return true;
}

// Whether the character, written raw, could act on a terminal: a C1
// control or an invisible format character. JSON may carry them as \u
// escapes, which a program reads back as the same character.
bool needs_json_escape(char32_t code_point) {
  return (code_point >= 0x80 && code_point < 0xa0) ||
         is_invisible_format(code_point);
}

template <typename Out>
void append_json_escape(Out& out, char32_t code_point) {
  char buffer[kJsonEscapeSize];
  out.append(std::string_view(buffer, format_json_escape(code_point, buffer)));
  wipe_secret(buffer, sizeof buffer);
}

// JSON strings are Unicode text: a field whose bytes are not UTF-8 is
// refused rather than changed, so a program never gets a wrong value.
void check_json_text(const kess_entry& entry, std::string_view name,
                     std::string_view text) {
  if (!is_utf8(text)) {
    std::string id = for_terminal(text_of(entry.id));
    throw Failure(kExitUsage, "the " + std::string(name) + " of entry " + id +
                                  " is not valid UTF-8, which JSON cannot "
                                  "carry; show " +
                                  id + " --field " + std::string(name) +
                                  " prints its raw bytes");
  }
}

// Every string was checked before, so a dump never changes a byte; a
// string that slipped through ends the command instead.
std::string json_dump(const Json& json) {
  return json_for_terminal(
      json.dump(2, ' ', false, Json::error_handler_t::strict) + "\n");
}

Json entry_summary(const kess_entry& entry) {
  for (auto [name, text] : {std::pair{"id", text_of(entry.id)},
                            {"title", text_of(entry.title)},
                            {"username", text_of(entry.username)},
                            {"url", text_of(entry.url)}}) {
    check_json_text(entry, name, text);
  }
  Json json;
  json["id"] = std::string(text_of(entry.id));
  json["title"] = std::string(text_of(entry.title));
  json["username"] = std::string(text_of(entry.username));
  json["url"] = std::string(text_of(entry.url));
  json["created"] = iso_time(entry.created);
  json["modified"] = iso_time(entry.modified);
  return json;
}

// A password as the inside of a JSON string, built in wiped memory.
Secret json_escaped(std::string_view text) {
  Secret out(text.size() + 16);
  append_json_escaped(out, text);
  return out;
}

std::string_view password_of(const kess_entry& entry) {
  return text_of(entry.password);
}

// "label     value", or the label alone for an empty value.
void print_line(std::string_view label, std::string_view value, size_t width) {
  std::cout << label;
  if (!value.empty()) {
    std::cout << std::string(width - label.size(), ' ') << value;
  }
  std::cout << '\n';
}

}  // namespace

std::string for_terminal(std::string_view raw) { return make_cell(raw).text; }

size_t terminal_width(std::string_view raw) { return make_cell(raw).width; }

size_t json_escaped_character(std::string_view text, char32_t& code_point) {
  if (text.empty() || static_cast<unsigned char>(text[0]) < 0x80) {
    return 0;
  }
  size_t length = utf8_sequence(text, code_point);
  return length != 0 && needs_json_escape(code_point) ? length : 0;
}

size_t format_json_escape(char32_t code_point,
                          char (&buffer)[kJsonEscapeSize]) {
  int n = 0;
  if (code_point > 0xffff) {
    char32_t offset = code_point - 0x10000;
    n = snprintf(buffer, sizeof buffer, "\\u%04x\\u%04x",
                 static_cast<unsigned>(0xd800 + (offset >> 10)),
                 static_cast<unsigned>(0xdc00 + (offset & 0x3ff)));
  } else {
    n = snprintf(buffer, sizeof buffer, "\\u%04x",
                 static_cast<unsigned>(code_point));
  }
  return n < 0 ? 0 : static_cast<size_t>(n);
}

namespace {

template <typename Out>
void append_json_for_terminal(std::string_view json, Out& shown) {
  size_t i = 0;
  while (i < json.size()) {
    char32_t code_point = 0;
    size_t length = static_cast<unsigned char>(json[i]) < 0x80
                        ? 0
                        : utf8_sequence(json.substr(i), code_point);
    if (length != 0 && needs_json_escape(code_point)) {
      append_json_escape(shown, code_point);
    } else {
      length = length == 0 ? 1 : length;
      shown.append(json.substr(i, length));
    }
    i += length;
  }
}

}  // namespace

std::string json_for_terminal(std::string_view json) {
  std::string shown;
  shown.reserve(json.size());
  append_json_for_terminal(json, shown);
  return shown;
}

Secret secret_json_for_terminal(std::string_view json) {
  Secret shown(json.size() + 1);
  append_json_for_terminal(json, shown);
  return shown;
}

std::string message_for_terminal(std::string_view message) {
  std::string shown;
  for (;;) {
    size_t end = message.find('\n');
    shown += make_cell(message.substr(0, end)).text;
    if (end == std::string_view::npos) {
      return shown;
    }
    shown += '\n';
    message.remove_prefix(end + 1);
  }
}

namespace {

using TimeText = std::array<char, 64>;

// local_time, written into |text|.
std::string_view local_time_into(int64_t seconds, TimeText& text) {
  auto number = [&text, seconds] {
    int n = snprintf(text.data(), text.size(), "%lld",
                     static_cast<long long>(seconds));
    return std::string_view(text.data(), n < 0 ? 0 : static_cast<size_t>(n));
  };
  time_t t = static_cast<time_t>(seconds);
  struct tm parts {};
  if (localtime_r(&t, &parts) == nullptr) {
    return number();
  }
  // A year of four digits is written here, as strftime writes it: a table
  // of a large vault has a time on every row, and strftime is most of the
  // cost of one.
  int year = parts.tm_year + 1900;
  if (year >= 1000 && year <= 9999) {
    constexpr std::string_view kShape = "YYYY-MM-DD HH:MM:SS";
    std::copy(kShape.begin(), kShape.end(), text.begin());
    auto put = [&text](size_t at, int value, size_t digits) {
      for (size_t i = digits; i > 0; --i) {
        text[at + i - 1] = static_cast<char>('0' + value % 10);
        value /= 10;
      }
    };
    put(0, year, 4);
    put(5, parts.tm_mon + 1, 2);
    put(8, parts.tm_mday, 2);
    put(11, parts.tm_hour, 2);
    put(14, parts.tm_min, 2);
    put(17, parts.tm_sec, 2);
    return std::string_view(text.data(), kShape.size());
  }
  size_t size = strftime(text.data(), text.size(), "%Y-%m-%d %H:%M:%S", &parts);
  return size == 0 ? number() : std::string_view(text.data(), size);
}

}  // namespace

std::string local_time(int64_t seconds) {
  TimeText text;
  return std::string(local_time_into(seconds, text));
}

std::string iso_time(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm parts {};
  char text[64];
  if (localtime_r(&t, &parts) == nullptr ||
      strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts) == 0) {
    return std::to_string(seconds);
  }
  long minutes = parts.tm_gmtoff / 60;
  int east = static_cast<int>((minutes < 0 ? -minutes : minutes) % (100 * 60));
  char zone[32];
  snprintf(zone, sizeof zone, "%c%02d:%02d", minutes < 0 ? '-' : '+', east / 60,
           east % 60);
  return std::string(text) + zone;
}

size_t short_id_length(const EntryRefs& all) {
  std::vector<std::string_view> ids;
  ids.reserve(all.size());
  for (const kess_entry* entry : all) {
    ids.push_back(text_of(entry->id));
  }
  return short_id_length(std::move(ids));
}

namespace {

// An id with its first eight bytes as a big-endian number, zero past its
// end: two ids whose heads differ are in the order of their heads, so a
// sort compares whole ids only where the heads are alike. An id holds no
// NUL, so a head padded with zeros sorts before every longer one.
struct HeadedId {
  uint64_t head;
  std::string_view id;
};

uint64_t head_of(std::string_view id) {
  uint64_t head = 0;
  for (size_t i = 0; i < 8; ++i) {
    head = (head << 8) |
           (i < id.size() ? static_cast<unsigned char>(id[i]) : uint64_t{0});
  }
  return head;
}

}  // namespace

size_t short_id_length(std::vector<std::string_view> ids) {
  size_t longest = 0;
  std::vector<HeadedId> sorted;
  sorted.reserve(ids.size());
  for (std::string_view id : ids) {
    longest = std::max(longest, id.size());
    sorted.push_back({head_of(id), id});
  }
  // Ids are random: sorting by their heads is most of the work a listing
  // of a large vault does here.
  std::sort(sorted.begin(), sorted.end(),
            [](const HeadedId& a, const HeadedId& b) {
              return a.head != b.head ? a.head < b.head : a.id < b.id;
            });
  size_t length = 8;
  for (size_t i = 1; i < sorted.size(); ++i) {
    std::string_view before = sorted[i - 1].id;
    std::string_view id = sorted[i].id;
    auto [a, b] =
        std::mismatch(before.begin(), before.end(), id.begin(), id.end());
    (void)b;
    length = std::max(length, static_cast<size_t>(a - before.begin()) + 1);
  }
  return std::min(length, std::max<size_t>(longest, 1));
}

namespace {

// A cell of the table, as make_cell makes it, with its text left in the
// row wherever that is already what the cell shows (printable ASCII that
// fits): a large listing then builds no string per cell. The other texts
// are kept in |made|, whose strings stay where they are as it grows.
struct TableCell {
  std::string_view text;
  size_t width = 0;
};

class TableCells {
 public:
  TableCell cell(std::string_view raw, size_t max_width = 0) {
    bool as_is = (max_width == 0 || raw.size() <= max_width) &&
                 std::all_of(raw.begin(), raw.end(),
                             [](char c) { return c >= 0x20 && c < 0x7f; });
    if (as_is) {
      return {raw, raw.size()};
    }
    Cell made = make_cell(raw, max_width);
    made_.push_back(std::move(made.text));
    return {made_.back(), made.width};
  }

  // Rows written together (an import, a merge) share their times, and the
  // time zone lookup is the dearest part of a row: a time the row before
  // had is not looked up again.
  TableCell time_cell(int64_t seconds) {
    if (!last_time_ || seconds != *last_time_) {
      last_time_ = seconds;
      times_.emplace_back();
      last_time_cell_ = cell(local_time_into(seconds, times_.back()));
    }
    return last_time_cell_;
  }

 private:
  std::deque<std::string> made_;
  std::deque<TimeText> times_;
  std::optional<int64_t> last_time_;
  TableCell last_time_cell_;
};

}  // namespace

void print_table(const ListedRefs& rows, size_t id_length, bool trash_column) {
  TableCells cells;
  std::vector<std::array<TableCell, 6>> table;
  table.reserve(rows.size() + 1);
  table.push_back({TableCell{"ID", 2}, TableCell{"TITLE", 5},
                   TableCell{"USERNAME", 8}, TableCell{"URL", 3},
                   TableCell{"MODIFIED", 8}, TableCell{"TRASHED", 7}});
  for (const ListedEntry* entry : rows) {
    std::string_view id = entry->id;
    table.push_back(
        {cells.cell(id.substr(0, id_length)),
         cells.cell(entry->title, kMaxCellWidth),
         cells.cell(entry->username, kMaxCellWidth),
         cells.cell(entry->url, kMaxCellWidth),
         cells.time_cell(entry->modified),
         entry->trashed != 0 ? cells.time_cell(entry->trashed) : TableCell{}});
  }
  size_t columns = trash_column ? 6 : 5;
  std::array<size_t, 6> widths{};
  for (const auto& row : table) {
    for (size_t c = 0; c < columns; ++c) {
      widths[c] = std::max(widths[c], row[c].width);
    }
  }
  // The whole table goes out in one write.
  size_t line_columns = columns;
  for (size_t c = 0; c < columns; ++c) {
    line_columns += widths[c] + 2;
  }
  std::string out;
  out.reserve(table.size() * line_columns);
  for (const auto& row : table) {
    size_t line_start = out.size();
    for (size_t c = 0; c < columns; ++c) {
      out += row[c].text;
      if (c + 1 < columns) {
        out.append(widths[c] - row[c].width + 2, ' ');
      }
    }
    // A live row leaves the trash column empty.
    while (out.size() > line_start && out.back() == ' ') {
      out.pop_back();
    }
    out.push_back('\n');
  }
  std::cout << out;
}

void print_json_list(const EntryRefs& rows) {
  Json list = Json::array();
  for (const kess_entry* entry : rows) {
    list.push_back(entry_summary(*entry));
  }
  std::cout << json_dump(list);
}

void print_entry(const kess_entry& entry, bool reveal, size_t label_width) {
  print_line("id", for_terminal(text_of(entry.id)), label_width);
  print_line("title", for_terminal(text_of(entry.title)), label_width);
  print_line("username", for_terminal(text_of(entry.username)), label_width);
  if (!reveal) {
    print_line("password", kMask, label_width);
  } else if (password_of(entry).empty()) {
    print_line("password", "", label_width);
  } else {
    std::cout << "password" << std::string(label_width - 8, ' ');
    write_stdout_direct(password_of(entry));
    std::cout << '\n';
  }
  print_line("url", for_terminal(text_of(entry.url)), label_width);
  // Notes keep their lines, each under the first.
  std::string_view notes = text_of(entry.notes);
  std::string_view label = "notes";
  for (;;) {
    size_t end = notes.find('\n');
    std::string line = for_terminal(notes.substr(0, end));
    print_line(label, line, label_width);
    if (end == std::string_view::npos) {
      break;
    }
    notes.remove_prefix(end + 1);
    label = "";
  }
  print_line("created", local_time(entry.created), label_width);
  print_line("modified", local_time(entry.modified), label_width);
}

void print_json_entry(const kess_entry& entry, bool reveal) {
  for (auto [name, text] : {std::pair{"id", text_of(entry.id)},
                            {"title", text_of(entry.title)},
                            {"username", text_of(entry.username)},
                            {"url", text_of(entry.url)},
                            {"notes", text_of(entry.notes)}}) {
    check_json_text(entry, name, text);
  }
  if (reveal) {
    check_json_text(entry, "password", password_of(entry));
  }
  Json json;
  json["id"] = std::string(text_of(entry.id));
  json["title"] = std::string(text_of(entry.title));
  json["username"] = std::string(text_of(entry.username));
  if (reveal) {
    json["password"] = "";  // a place holder, filled in below
  }
  json["url"] = std::string(text_of(entry.url));
  json["notes"] = std::string(text_of(entry.notes));
  json["created"] = iso_time(entry.created);
  json["modified"] = iso_time(entry.modified);
  std::string text = json_dump(json);
  if (!reveal) {
    std::cout << text;
    return;
  }
  // The password never enters a std::string: the output is written in three
  // parts around the empty place holder. Every other string value has its
  // quotes escaped, so the key at the start of a line is the only match.
  static constexpr std::string_view kKey = "\n  \"password\": \"";
  size_t at = text.find(kKey);
  if (at == std::string::npos) {
    throw Failure(kExitInternal, "internal error: no password place holder");
  }
  at += kKey.size();
  std::cout << std::string_view(text).substr(0, at);
  Secret escaped = json_escaped(password_of(entry));
  write_stdout_direct(escaped.view());
  std::cout << std::string_view(text).substr(at);
}

const std::vector<std::string>& field_names() {
  static const std::vector<std::string> names = {
      "id",  "title", "username", "password",
      "url", "notes", "created",  "modified"};
  return names;
}

void print_field(const kess_entry& entry, const std::string& name) {
  if (name == "password") {
    write_stdout_direct(password_of(entry));
  } else if (name == "id") {
    std::cout << text_of(entry.id);
  } else if (name == "title") {
    std::cout << text_of(entry.title);
  } else if (name == "username") {
    std::cout << text_of(entry.username);
  } else if (name == "url") {
    std::cout << text_of(entry.url);
  } else if (name == "notes") {
    std::cout << text_of(entry.notes);
  } else if (name == "created") {
    std::cout << local_time(entry.created);
  } else if (name == "modified") {
    std::cout << local_time(entry.modified);
  } else {
    throw Failure(kExitUsage, "no field named " + name);
  }
  std::cout << '\n';
}

void print_password(const Secret& password, double entropy_bits, bool json) {
  if (!json) {
    write_stdout_direct(password.view());
    std::cout << '\n';
    return;
  }
  std::cout << "{\n  \"password\": \"";
  Secret escaped = json_escaped(password.view());
  write_stdout_direct(escaped.view());
  char bits[32];
  snprintf(bits, sizeof bits, "%.1f", entropy_bits);
  std::cout << "\",\n  \"entropy_bits\": " << bits << "\n}\n";
}

void flush_stdout(const std::string& consequence) {
  errno = 0;
  std::cout.flush();
  if (!std::cout || fflush(stdout) != 0 || ferror(stdout)) {
    int error = errno;
    throw Failure(kExitIo, "cannot write to standard output" +
                               (error != 0 ? ": " + std::string(strerror(error))
                                           : std::string()) +
                               consequence);
  }
}

void write_stdout_direct(std::string_view text) {
  flush_stdout();
  if (!write_all(STDOUT_FILENO, text).done()) {
    throw Failure(kExitIo, "cannot write to standard output");
  }
}

}  // namespace kess_cli
