/*
 * Turns entries into the CSV of one of two other password managers, one quoted row for each entry.
 * The writer's constructor puts down the header row, each add() appends a row through the function
 * for its form, and finish() flushes the buffer and hands back the remarks. Those remarks are
 * gathered on the way, entry by entry, wherever a form has no place for some of the rich data.
 * Header and cells are matched by position alone, so a column array and the row built for it must
 * change together.
 */
#include "formats/csv_export.h"

#include <time.h>

#include <array>
#include <initializer_list>
#include <string_view>

#include "cli/errors.h"
#include "entries/entry_fields.h"
#include "formats/csv_entries.h"
#include "output/render.h"
#include "rich/rich_entry.h"
#include "rich/totp.h"

namespace kess_cli {
namespace {

// append_bitwarden lists its cells in this same order. Nothing compares the two lengths, so a
// column added here needs a cell there.
constexpr std::array<std::string_view, 11> kBitwardenColumns = {
    "folder",         "favorite",       "type",      "name",
    "notes",          "fields",         "reprompt",  "login_uri",
    "login_username", "login_password", "login_totp"};

constexpr std::array<std::string_view, 10> kKeePassXcColumns = {
    "Group", "Title", "Username", "Password",      "URL",
    "Notes", "TOTP",  "Icon",     "Last Modified", "Created"};

// KeePassXC's groups hang under its root group, which import drops again.
constexpr std::string_view kRootGroup = "Root";

// One CSV line: every cell quoted, commas between, CRLF at the end.
template <class Cells>
void append_row(Secret& out, const Cells& cells) {
  bool first = true;
  for (std::string_view cell : cells) {
    if (!first) {
      out.push_back(',');
    }
    first = false;
    append_quoted(out, cell);
  }
  out.append("\r\n");
}

// A row of cells written in place, so that temporaries among them live
// until it is written.
void append_row(Secret& out, std::initializer_list<std::string_view> cells) {
  // The template argument is spelled out on purpose: a plain append_row(out, cells) would pick
  // this overload again and recurse without end.
  append_row<std::initializer_list<std::string_view>>(out, cells);
}

// Percent-encodes all but RFC 3986's unreserved characters.
void append_percent_encoded(Secret& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : text) {
    // Widened through unsigned char, since a plain char may be negative and the shift below would
    // then index before kHex. Byte 0xC3 gives "%C3", a space "%20".
    unsigned char byte = static_cast<unsigned char>(c);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
        (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
        c == '~') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
    }
  }
}

// The otpauth:// URI of |totp|, labelled with the entry's title.
Secret totp_uri(const Totp& totp, std::string_view title) {
  Secret uri(128);
  uri.append("otpauth://totp/");
  append_percent_encoded(uri, title);
  uri.append("?secret=");
  uri.append(std::string_view(base32_of(totp.key)));
  uri.append("&algorithm=");
  uri.append(algorithm_name(totp.algorithm));
  // Digits and period are written even at their usual values, so a reader need not know any
  // defaults.
  uri.append("&digits=" + std::to_string(totp.digits));
  uri.append("&period=" + std::to_string(totp.period));
  return uri;
}

// Formats in UTC whatever the machine's time zone: 0 gives "1970-01-01T00:00:00Z". A time that
// gmtime_r cannot break down gives an empty cell rather than stopping the export.
std::string utc_time(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm parts {};
  char text[32];
  if (gmtime_r(&t, &parts) == nullptr ||
      strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts) == 0) {
    return "";
  }
  return text;
}

bool has_edge_space(std::string_view text) {
  // These cover the characters that trimmed() in import_rich.cc strips, so text with one of them
  // at an end would come back shorter.
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  return !text.empty() && (space(text.front()) || space(text.back()));
}

// Whether Bitwarden's "name: value" line gives |field| back as it is.
bool fits_one_line(const CustomField& field) {
  std::string_view name(field.name);
  std::string_view value(field.value);
  // Import splits a line at its first ": ", so a name "a: b" with the value "c" is written "a: b:
  // c" and comes back as the name "a" with the value "b: c". A line break in the value would start
  // another field.
  return name.find(": ") == std::string_view::npos && !has_edge_space(name) &&
         value.find('\n') == std::string_view::npos && !has_edge_space(value);
}

// Collects the remarks on one entry while its row is built. Each is led by the entry's name, so
// that it still makes sense among those of other entries.
class Notes {
 public:
  void add(const kess_entry& entry, const std::string& what) {
    lines_.push_back("entry " + entry_name(entry) + ": " + what);
  }
  std::vector<std::string> take() { return std::move(lines_); }

 private:
  std::vector<std::string> lines_;
};

// |column| serves only the wording. An entry with three tags gives "2 tag(s) after the first not
// written"; with none or one there is no remark, and the subtraction cannot wrap.
void note_other_tags(const RichData& rich, const kess_entry& entry,
                     const char* column, Notes& notes) {
  if (rich.tags.size() > 1) {
    notes.add(entry, std::to_string(rich.tags.size() - 1) +
                         " tag(s) after the first not written (the " + column +
                         " column holds one)");
  }
}

void append_bitwarden(Secret& out, const kess_entry& entry, Notes& notes) {
  RichBox rich = read_rich(entry);
  note_other_tags(*rich, entry, "folder", notes);
  Secret fields(256);
  bool secret = false;
  for (const CustomField& field : rich->fields) {
    // The remark does not hold the field back: it is written below all the same.
    if (!fits_one_line(field)) {
      notes.add(entry, "field " + for_terminal(field.name) +
                           " written, but a \"name: value\" line cannot give "
                           "it back as it is (a line break, \": \" in the "
                           "name, or spaces at an end)");
    }
    // Remembered over the whole loop, so that an entry gets one remark however many secret fields
    // it has.
    secret = secret || field.secret;
    // The break goes before every line but the first, so the cell does not end in an empty line.
    if (!fields.empty()) {
      fields.push_back('\n');
    }
    fields.append(std::string_view(field.name));
    fields.append(": ");
    fields.append(std::string_view(field.value));
  }
  if (secret) {
    notes.add(entry,
              "secret fields written as plain ones (the fields column "
              "has no mark for them)");
  }
  // In the order of kBitwardenColumns: no tag leaves the folder empty, favorite stays empty, the
  // type is "login" and reprompt is "0". The URI is a temporary that the cell only views, which is
  // why it is made inside the call.
  append_row(out,
             {rich->tags.empty() ? std::string_view()
                                 : std::string_view(rich->tags[0]),
              "", "login", text_of(entry.title), text_of(entry.notes),
              fields.view(), "0", text_of(entry.url), text_of(entry.username),
              text_of(entry.password),
              rich->totp ? totp_uri(*rich->totp, text_of(entry.title)).view()
                         : std::string_view()});
}

void append_keepassxc(Secret& out, const kess_entry& entry, Notes& notes) {
  RichBox rich = read_rich(entry);
  note_other_tags(*rich, entry, "Group", notes);
  if (!rich->fields.empty()) {
    notes.add(entry, std::to_string(rich->fields.size()) +
                         " custom field(s) not written (KeePassXC's CSV has "
                         "no column for them)");
  }
  // An entry without tags goes into the root group itself. A tag "Work/Mail" becomes
  // "Root/Work/Mail", and since import cuts at the first slash only, it comes back whole.
  std::string group(kRootGroup);
  if (!rich->tags.empty()) {
    // Appended piece by piece: "/" + std::string(...) trips g++ 12's
    // -Wrestrict false positive inside char_traits at -O3.
    group.push_back('/');
    group.append(std::string_view(rich->tags[0]));
  }
  // In the order of kKeePassXcColumns, with "0" as the icon and the modified time before the
  // created one.
  append_row(out,
             {group, text_of(entry.title), text_of(entry.username),
              text_of(entry.password), text_of(entry.url), text_of(entry.notes),
              rich->totp ? totp_uri(*rich->totp, text_of(entry.title)).view()
                         : std::string_view(),
              "0", utc_time(entry.modified), utc_time(entry.created)});
}

}  // namespace

const std::vector<std::string>& export_form_names() {
  // Built at the first call and kept until the program ends, so callers may hold on to the
  // reference.
  static const std::vector<std::string> names = {"kess", "bitwarden",
                                                 "keepassxc"};
  return names;
}

ExportForm export_form_of(const std::string& name) {
  const std::vector<std::string>& names = export_form_names();
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) {
      // The index is the enum's value, so "keepassxc" at 2 is kKeePassXc. Reordering either list
      // alone would give the wrong form without an error.
      return static_cast<ExportForm>(i);
    }
  }
  throw Failure(kExitUsage, "no export format " + name);
}

// Writing the header here means that an export of no entries still has one. |form| is not checked:
// kKess would fall into the KeePassXC branch. |out| is kept by reference and must outlive the
// writer.
DialectCsvWriter::DialectCsvWriter(ExportForm form, ExportBuffer& out)
    : form_(form), out_(out) {
  if (form == ExportForm::kBitwarden) {
    append_row(out_.text(), kBitwardenColumns);
  } else {
    append_row(out_.text(), kKeePassXcColumns);
  }
}

void DialectCsvWriter::add(const kess_entry& entry) {
  Notes notes;
  AreaRead read;
  // Called only for the state of the extension area; the rich data itself is read again by the
  // function that builds the row.
  read_rich(entry, &read);
  if (read.state != AreaState::kEmpty && read.state != AreaState::kOurs) {
    notes.add(entry,
              "its extension area is not kess's; only the record's "
              "own fields written");
  }
  if (form_ == ExportForm::kBitwarden) {
    append_bitwarden(out_.text(), entry, notes);
  } else {
    append_keepassxc(out_.text(), entry, notes);
  }
  for (std::string& line : notes.take()) {
    left_out_.push_back(std::move(line));
  }
  // Comes after the row's CRLF, so the buffer holds whole rows at this point.
  out_.entry_done();
}

std::vector<std::string> DialectCsvWriter::finish() {
  out_.flush();
  // Moves the remarks out, so this is the last call on a writer; a second one would return none.
  return std::move(left_out_);
}

}  // namespace kess_cli
