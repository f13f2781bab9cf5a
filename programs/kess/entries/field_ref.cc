/*
 * Turns one argument into an entry and a field; "web:" gives nothing at all, rather than falling
 * back to the password.
 */
#include "entries/field_ref.h"

namespace kess_cli {

std::optional<FieldRef> parse_field_ref(std::string_view text) {
  size_t colon = text.rfind(':');
  FieldRef ref;
  if (colon == std::string_view::npos) {
    ref.entry = text;
    ref.field = "password";
  } else {
    ref.entry = text.substr(0, colon);
    ref.field = text.substr(colon + 1);
  }
  if (ref.entry.empty() || ref.field.empty()) {
    return std::nullopt;
  }
  return ref;
}

}  // namespace kess_cli
