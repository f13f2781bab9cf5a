/*
 * Cuts a template into literal text and {{ENTRY:FIELD}} placeholders, kept in their order. The
 * first malformed placeholder sets |error| and ends the parse with the parts found so far, so a
 * caller must look at |error| before using them.
 */
#include "formats/template.h"

#include <algorithm>

namespace kess_cli {
namespace {

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

ParsedTemplate parse_template(std::string_view text) {
  ParsedTemplate parsed;
  size_t line = 1;
  size_t at = 0;
  while (at < text.size()) {
    size_t open = text.find("{{", at);
    // With no "{{" left, |open| is npos and the count runs past the end, which substr cuts to the
    // rest of the text.
    std::string_view literal = text.substr(at, open - at);
    // Counting in literals is enough, since a placeholder cannot span lines.
    line += std::count(literal.begin(), literal.end(), '\n');
    if (!literal.empty()) {
      parsed.parts.push_back({literal, false, {}, 0});
    }
    if (open == std::string_view::npos) {
      break;
    }
    const std::string where = "line " + std::to_string(line) + ": ";
    size_t line_end = std::min(text.find('\n', open), text.size());
    size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos || close > line_end) {
      parsed.error = where + "{{ without }} on its line";
      return parsed;
    }
    std::string_view inside = trimmed(text.substr(open + 2, close - open - 2));
    if (inside.find("{{") != std::string_view::npos) {
      parsed.error = where + "{{ inside a placeholder";
      return parsed;
    }
    std::optional<FieldRef> ref = parse_field_ref(inside);
    if (!ref) {
      parsed.error = where + "the placeholder " +
                     std::string(text.substr(open, close + 2 - open)) +
                     " names no ENTRY:FIELD";
      return parsed;
    }
    parsed.parts.push_back(
        {text.substr(open, close + 2 - open), true, std::move(*ref), line});
    at = close + 2;
  }
  return parsed;
}

}  // namespace kess_cli
