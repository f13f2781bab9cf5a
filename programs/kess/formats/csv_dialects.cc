/*
 * Turns the text of a password CSV into typed rows, leaving the bytes of each field in the table's
 * pool and passing around offset and size pairs. read_import_csv drives it: read_csv splits the
 * text, detect runs match on each dialect in the static list and picks one, and the rows are then
 * filled by column role. Header positions found by match tie the stages together, so a row's field
 * is fetched by the index its name had in the header. Columns without a place in the record go to
 * a parallel list that ignored_field searches. Input that does not fit ends in a thrown Failure,
 * so no partial import is returned.
 */
#include "formats/csv_dialects.h"

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <utility>

#include "cli/errors.h"
#include "output/render.h"

namespace kess_cli {
namespace {

using R = ColumnRole;

// Folds ASCII letters by hand, so the result does not depend on the locale. Sizes are compared
// first because std::equal is given no end for b and would read past a shorter one.
bool same_name(std::string_view a, std::string_view b) {
  auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [&](char x, char y) { return lower(x) == lower(y); });
}

// A header name without the spaces that hand-edited files put around it.
std::string_view header_name(const CsvTable& table, CsvField field) {
  // The trimmed view points into the table's pool, so it must not outlive the table.
  std::string_view name = table.text(field);
  while (!name.empty() && name.front() == ' ') {
    name.remove_prefix(1);
  }
  while (!name.empty() && name.back() == ' ') {
    name.remove_suffix(1);
  }
  return name;
}

// Has to agree with the switch in read_import_csv: a role that returns true here without a case
// there would reach neither the record nor the ignored list, and its data would be lost without a
// message.
bool carried(ColumnRole role) {
  switch (role) {
    case R::kTitle:
    case R::kUsername:
    case R::kPassword:
    case R::kUrl:
    case R::kNotes:
    case R::kCreated:
    case R::kModified:
    case R::kType:
      return true;
    default:
      return false;
  }
}

// Where each of a dialect's columns is in the header; npos: not there.
struct Match {
  const CsvDialect* dialect = nullptr;
  std::vector<size_t> position;           // by the dialect's column
  size_t known = 0;                       // header names the dialect knows
  std::vector<std::string_view> missing;  // required columns not there
};

// Each dialect column pushes exactly one position, found or npos, so position[c] always belongs to
// dialect.columns[c]. The caller must pass a table with a header record; read_csv refuses a file
// with no record.
Match match(const CsvDialect& dialect, const CsvTable& table,
            const std::string& file) {
  const std::vector<CsvField>& header = table.records.front();
  Match result;
  result.dialect = &dialect;
  for (const DialectColumn& column : dialect.columns) {
    size_t found = std::string::npos;
    for (size_t h = 0; h < header.size(); ++h) {
      if (!same_name(header_name(table, header[h]), column.name)) {
        continue;
      }
      // The scan goes on after a hit to catch a second one, as it would be unclear which column to
      // read. detect matches the dialects one after another before it settles on one, so a
      // repeated name refuses the file even if the dialect that lists it would not have been
      // chosen.
      if (found != std::string::npos) {
        throw Failure(kExitUsage, for_terminal(file) +
                                      ": the header row has two " +
                                      std::string(column.name) + " columns");
      }
      found = h;
    }
    result.position.push_back(found);
    if (found != std::string::npos) {
      ++result.known;
    } else if (column.required) {
      result.missing.push_back(column.name);
    }
  }
  return result;
}

// With " and " as last, three names give "a, b and c", two give "a and b", and one stands alone.
std::string joined(const std::vector<std::string_view>& names,
                   const char* last) {
  std::string text;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i != 0) {
      text += i + 1 == names.size() ? last : ", ";
    }
    text += names[i];
  }
  return text;
}

// A dialect with no required column missing is a candidate, and the highest count of known names
// wins. The header Title,Username,Password,URL,Notes scores 5 for both generic and KeePassXC, and
// the strict comparison keeps generic, which is listed first; an added Group column makes it 6 to
// 5 for KeePassXC.
Match detect(const CsvTable& table, const std::string& file) {
  std::optional<Match> best;
  std::optional<Match> nearest;  // for the message when none fits
  for (const CsvDialect& dialect : csv_dialects()) {
    Match candidate = match(dialect, table, file);
    if (candidate.missing.empty()) {
      if (!best || candidate.known > best->known) {
        best = std::move(candidate);
      }
    } else if (!nearest || candidate.known > nearest->known) {
      nearest = std::move(candidate);
    }
  }
  if (best) {
    return std::move(*best);
  }
  // Here each dialect lacked something, so nearest was set by the first one at the latest and can
  // be dereferenced below.
  std::string needs;
  for (const CsvDialect& dialect : csv_dialects()) {
    std::vector<std::string_view> required;
    for (const DialectColumn& column : dialect.columns) {
      if (column.required) {
        required.push_back(column.name);
      }
    }
    needs += (needs.empty() ? "" : "; ") + std::string(dialect.name) + ": " +
             joined(required, " and ");
  }
  throw Failure(kExitUsage,
                for_terminal(file) + ": the header row has no " +
                    joined(nearest->missing, " or ") + " column, so it is no " +
                    std::string(nearest->dialect->name) +
                    " CSV; kess reads these forms, with these columns at "
                    "least: " +
                    needs);
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
}

// "YYYY-MM-DDTHH:MM:SS", then optional fractions of a second, then "Z", an
// offset "+HH:MM" or nothing (UTC). A space may stand for the "T".
std::optional<int64_t> parse_iso(std::string_view text) {
  // The size test comes first, so the fixed indexes up to 16 and the two-digit seconds at 17 are
  // within the text.
  if (text.size() < 19 || text[4] != '-' || text[7] != '-' ||
      (text[10] != 'T' && text[10] != ' ') || text[13] != ':' ||
      text[16] != ':') {
    return std::nullopt;
  }
  // Checking for digits before atoi keeps out signs and leading spaces, which atoi would accept.
  // At most four digits are passed, so the int cannot overflow.
  auto number = [&](size_t at, size_t size) -> std::optional<int> {
    std::string_view part = text.substr(at, size);
    if (!all_digits(part)) {
      return std::nullopt;
    }
    return atoi(std::string(part).c_str());
  };
  auto year = number(0, 4), month = number(5, 2), day = number(8, 2);
  auto hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
  // Second 60 is let through for leap seconds; timegm carries it into the next minute.
  if (!year || !month || !day || !hour || !minute || !second || *month < 1 ||
      *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 ||
      *second > 60) {
    return std::nullopt;
  }
  std::string_view rest = text.substr(19);
  // The fraction is checked and dropped, not rounded. In ".25Z" the first non-digit is at 3,
  // leaving "Z"; a point with no digit after it gives 1 and is refused.
  if (!rest.empty() && rest[0] == '.') {
    size_t digits = rest.find_first_not_of("0123456789", 1);
    digits = digits == std::string_view::npos ? rest.size() : digits;
    if (digits == 1) {
      return std::nullopt;
    }
    rest.remove_prefix(digits);
  }
  int64_t offset = 0;
  if (rest == "Z" || rest.empty()) {
    offset = 0;
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') &&
             rest[3] == ':' && all_digits(rest.substr(1, 2)) &&
             all_digits(rest.substr(4, 2))) {
    offset = (atoi(std::string(rest.substr(1, 2)).c_str()) * 60 +
              atoi(std::string(rest.substr(4, 2)).c_str())) *
             60;
    if (rest[0] == '-') {
      offset = -offset;
    }
  } else {
    return std::nullopt;
  }
  // timegm reads the parts as UTC whatever the machine's time zone, and the offset is then
  // subtracted: 12:00:00+02:00 has an offset of 7200 seconds and becomes 10:00:00 UTC.
  struct tm parts {};
  parts.tm_year = *year - 1900;
  parts.tm_mon = *month - 1;
  parts.tm_mday = *day;
  parts.tm_hour = *hour;
  parts.tm_min = *minute;
  parts.tm_sec = *second;
  return static_cast<int64_t>(timegm(&parts)) - offset;
}

// Any format other than milliseconds is read as ISO 8601. The dialects marked kNone list no time
// columns, so they do not get here.
std::optional<int64_t> parse_time(std::string_view text, TimeFormat format) {
  if (format == TimeFormat::kEpochMilliseconds) {
    // Fifteen digits always fit in an int64_t, so strtoll cannot overflow. The division drops the
    // milliseconds: 1714567890123 becomes 1714567890.
    if (!all_digits(text) || text.size() > 15) {
      return std::nullopt;
    }
    return strtoll(std::string(text).c_str(), nullptr, 10) / 1000;
  }
  return parse_iso(text);
}

// The host of |url|, as a field inside the url's own field: the part after
// "scheme://" and any "user@", up to the port, path, query or fragment.
CsvField host_of(const CsvTable& table, CsvField url) {
  std::string_view text = table.text(url);
  size_t start = text.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  size_t end = text.find_first_of("/?#", start);
  end = end == std::string_view::npos ? text.size() : end;
  size_t at = text.rfind('@', end);
  if (at != std::string_view::npos && at >= start) {
    start = at + 1;
  }
  size_t port = text.find(':', start);
  if (port != std::string_view::npos && port < end) {
    end = port;
  }
  // The offset is made relative to the pool again, so the host shares the url's bytes and needs no
  // copy.
  return {url.offset + start, end - start};
}

}  // namespace

// The generic dialect must stay first: read_import_csv recognizes it by its address at the front,
// and it has to win the tie with KeePassXC. The list is static because CsvImport::dialect keeps a
// pointer into it.
const std::vector<CsvDialect>& csv_dialects() {
  static const std::vector<CsvDialect> dialects = {
      {"generic",
       {{"Title", R::kTitle, true},
        {"Username", R::kUsername, false},
        {"Password", R::kPassword, true},
        {"URL", R::kUrl, false},
        {"Notes", R::kNotes, false}},
       TimeFormat::kNone},
      {"Bitwarden",
       {{"folder", R::kFolder, false},
        {"favorite", R::kOther, false},
        {"type", R::kType, false},
        {"name", R::kTitle, true},
        {"notes", R::kNotes, false},
        {"fields", R::kCustomFields, false},
        {"reprompt", R::kOther, false},
        {"login_uri", R::kUrl, false},
        {"login_username", R::kUsername, false},
        {"login_password", R::kPassword, true},
        {"login_totp", R::kTotp, false}},
       TimeFormat::kNone},
      {"Chrome/Chromium",
       {{"name", R::kTitle, true},
        {"url", R::kUrl, false},
        {"username", R::kUsername, false},
        {"password", R::kPassword, true},
        {"note", R::kNotes, false}},
       TimeFormat::kNone},
      {"Firefox",
       {{"url", R::kUrl, true},
        {"username", R::kUsername, false},
        {"password", R::kPassword, true},
        {"httpRealm", R::kOther, false},
        {"formActionOrigin", R::kOther, false},
        {"guid", R::kOther, false},
        {"timeCreated", R::kCreated, false},
        {"timeLastUsed", R::kOther, false},
        {"timePasswordChanged", R::kModified, false}},
       TimeFormat::kEpochMilliseconds},
      {"KeePassXC",
       {{"Group", R::kFolder, false},
        {"Title", R::kTitle, true},
        {"Username", R::kUsername, false},
        {"Password", R::kPassword, true},
        {"URL", R::kUrl, false},
        {"Notes", R::kNotes, false},
        {"TOTP", R::kTotp, false},
        {"Icon", R::kOther, false},
        {"Last Modified", R::kModified, false},
        {"Created", R::kCreated, false}},
       TimeFormat::kIso8601},
  };
  return dialects;
}

// The index found in the import's list is used on the row's list, so the row must come from this
// same import. An empty field is still returned; nullopt means that no ignored column has the
// role.
std::optional<CsvField> CsvImport::ignored_field(const CsvRow& row,
                                                 ColumnRole role) const {
  for (size_t i = 0; i < ignored.size(); ++i) {
    if (ignored[i].role == role) {
      return row.ignored[i];
    }
  }
  return std::nullopt;
}

CsvImport read_import_csv(const Secret& text, const std::string& file,
                          size_t most_rows) {
  CsvImport result;
  result.table = read_csv(text, file, most_rows);
  Match found = detect(result.table, file);
  const CsvDialect& dialect = *found.dialect;
  result.dialect = &dialect;
  // Marks come off before the rows are built, because rows copy offsets and sizes by value and
  // would otherwise keep the leading "'". A marked kess header always resolves to the generic
  // dialect.
  if (&dialect == &csv_dialects().front()) {
    take_off_formula_marks(text.view(), result.table);
  }
  const CsvTable& table = result.table;

  // The header's columns that no record field takes, in the file's order.
  const std::vector<CsvField>& header = table.records.front();
  std::vector<size_t> ignored_at;
  // A position of npos never equals h, so a header name that no dialect column claimed keeps
  // kUnknown. Names and indexes are pushed together, which keeps result.ignored and ignored_at in
  // step.
  for (size_t h = 0; h < header.size(); ++h) {
    ColumnRole role = R::kUnknown;
    for (size_t c = 0; c < dialect.columns.size(); ++c) {
      if (found.position[c] == h) {
        role = dialect.columns[c].role;
      }
    }
    if (!carried(role)) {
      result.ignored.push_back({std::string(table.text(header[h])), role});
      ignored_at.push_back(h);
    }
  }

  // Record 0 is the header, so data starts at 1 and record r is reported as row r + 1. Records are
  // counted, not lines, since a quoted field may hold line breaks.
  for (size_t r = 1; r < table.records.size(); ++r) {
    const std::vector<CsvField>& fields = table.records[r];
    CsvRow row;
    row.row = r + 1;
    for (size_t c = 0; c < dialect.columns.size(); ++c) {
      if (found.position[c] == std::string::npos) {
        continue;
      }
      const DialectColumn& column = dialect.columns[c];
      // The header's index is valid in every record because read_csv refuses one whose field count
      // differs from the header's.
      CsvField field = fields[found.position[c]];
      switch (column.role) {
        case R::kTitle:
          row.title = field;
          break;
        case R::kUsername:
          row.username = field;
          break;
        case R::kPassword:
          row.password = field;
          break;
        case R::kUrl:
          row.url = field;
          break;
        case R::kNotes:
          row.notes = field;
          break;
        case R::kType:
          // An empty type counts as a login, as does a dialect without the column, through the
          // default in CsvRow.
          row.login = field.size == 0 || same_name(table.text(field), "login");
          break;
        case R::kCreated:
        case R::kModified: {
          // An empty time leaves the optional unset and is no error; text that does not parse
          // refuses the whole file.
          if (field.size == 0) {
            break;
          }
          std::optional<int64_t> time =
              parse_time(table.text(field), dialect.times);
          if (!time) {
            throw Failure(kExitUsage,
                          for_terminal(file) + " row " +
                              std::to_string(row.row) + ": the " +
                              std::string(column.name) +
                              " column holds no time (" +
                              (dialect.times == TimeFormat::kEpochMilliseconds
                                   ? "milliseconds since 1970"
                                   : "YYYY-MM-DDTHH:MM:SSZ") +
                              ")");
          }
          (column.role == R::kCreated ? row.created : row.modified) = time;
          break;
        }
        default:
          break;
      }
    }
    // This also supplies titles for Firefox, whose dialect has no title column. It follows the
    // column loop because title and url can come in either order. A url with an empty host leaves
    // the title empty.
    if (row.title.size == 0 && row.url.size != 0) {
      row.title = host_of(table, row.url);
    }
    // Pushed in the order of ignored_at, even when empty, so that row.ignored[i] belongs to
    // result.ignored[i], as ignored_field expects.
    for (size_t h : ignored_at) {
      row.ignored.push_back(fields[h]);
    }
    result.rows.push_back(std::move(row));
  }
  return result;
}

}  // namespace kess_cli
