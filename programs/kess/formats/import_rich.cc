/*
 * Moves the folder, TOTP and custom-field cells of one CSV row into rich data. Each column is
 * optional and handled on its own, in that order; tags and field names are checked before they are
 * stored. A TOTP cell that cannot be parsed goes through the same set_field as the custom fields,
 * so both share one index of names. A name that cannot be kept throws, and the message says that
 * nothing was imported.
 */
#include "formats/import_rich.h"

#include <string_view>
#include <unordered_map>

#include "cli/errors.h"
#include "output/render.h"
#include "rich/totp.h"

namespace kess_cli {
namespace {

void check_name(std::string_view name, const char* what,
                const std::string& where) {
  // |what| is more than wording: "field name" also turns on the ban on '=', which a tag may hold.
  // The limit counts bytes, not characters.
  if (name.empty() || name.size() > kRichLimits.max_name_bytes ||
      !is_utf8(name) || name.find('\0') != std::string_view::npos ||
      (std::string_view(what) == "field name" &&
       name.find('=') != std::string_view::npos)) {
    throw Failure(
        kExitUsage,
        where + "the " + std::string(what) + " " + for_terminal(name) +
            " is not UTF-8 text of 1 to " +
            std::to_string(kRichLimits.max_name_bytes) + " bytes" +
            (std::string_view(what) == "field name" ? " without '='" : "") +
            "; nothing imported");
  }
}

// |at| maps the names of |rich|'s fields to their places, so that a cell
// of thousands of fields is read in time in proportion to its length.
void set_field(RichData& rich, std::unordered_map<std::string_view, size_t>& at,
               std::string_view name, std::string_view value, bool secret) {
  // The size before the push is the new field's index. For a name already there emplace changes
  // nothing and gives its place, so a repeated name keeps its first position and takes the last
  // value and mark. Fields put into |rich| by other means are unknown to |at|.
  auto [place, added] = at.emplace(name, rich.fields.size());
  if (!added) {
    CustomField& field = rich.fields[place->second];
    field.value = WipedString(value);
    field.secret = secret;
    return;
  }
  rich.fields.push_back({WipedString(name), WipedString(value), secret});
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  // A '\r' is taken off the end only: it is what stays of a CRLF once a cell is split at '\n'.
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

bool kept_as_rich(ColumnRole role) {
  // The same three roles that rich_of_row reads; a role added to one belongs in the other too.
  return role == ColumnRole::kFolder || role == ColumnRole::kTotp ||
         role == ColumnRole::kCustomFields;
}

void rich_of_row(const CsvImport& csv, const CsvRow& row,
                 const std::string& where, RichData& rich) {
  // Views of the file's text (and of "TOTP"), which outlive this call; not
  // of the fields' own names, which move as the fields grow.
  std::unordered_map<std::string_view, size_t> field_at;
  if (std::optional<CsvField> folder =
          csv.ignored_field(row, ColumnRole::kFolder)) {
    std::string_view tag = trimmed(csv.text(*folder));
    if (csv.dialect->name == "KeePassXC") {
      // Only the part before the first slash goes: "Root/Email/Work" gives the tag "Email/Work".
      size_t slash = tag.find('/');
      tag = slash == std::string_view::npos ? std::string_view()
                                            : tag.substr(slash + 1);
    }
    if (!tag.empty()) {
      check_name(tag, "tag", where);
      rich.tags.emplace_back(tag);
    }
  }
  if (std::optional<CsvField> totp =
          csv.ignored_field(row, ColumnRole::kTotp)) {
    std::string_view text = trimmed(csv.text(*totp));
    if (!text.empty()) {
      try {
        // A Failure here means only that the text is no TOTP secret, so it is caught and does not
        // stop the import.
        rich.totp = parse_totp(text);
      } catch (const Failure&) {
        set_field(rich, field_at, "TOTP", text, true);
      }
    }
  }
  if (std::optional<CsvField> fields =
          csv.ignored_field(row, ColumnRole::kCustomFields)) {
    std::string_view text = csv.text(*fields);
    while (!text.empty()) {
      size_t end = text.find('\n');
      std::string_view line = trimmed(text.substr(0, end));
      text = end == std::string_view::npos ? "" : text.substr(end + 1);
      // Skips empty lines and those of spaces alone, which would otherwise fail the name check.
      if (line.empty()) {
        continue;
      }
      // The first ": " separates, so "PIN: 12: 34" is the field "PIN" with the value "12: 34". A
      // line without one is a name with an empty value, and ": x" has an empty name, which
      // check_name refuses.
      size_t colon = line.find(": ");
      std::string_view name = trimmed(
          colon == std::string_view::npos ? line : line.substr(0, colon));
      std::string_view value =
          colon == std::string_view::npos ? "" : line.substr(colon + 2);
      check_name(name, "field name", where);
      set_field(rich, field_at, name, value, false);
    }
  }
}

}  // namespace kess_cli
