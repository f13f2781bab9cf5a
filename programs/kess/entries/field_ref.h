// "ENTRY[:FIELD]", the way run's --env and inject's placeholders name one
// field of one entry.
#ifndef KESS_PROGRAMS_KESS_FIELD_REF_H_
#define KESS_PROGRAMS_KESS_FIELD_REF_H_

#include <optional>
#include <string>
#include <string_view>

namespace kess_cli {

struct FieldRef {
  std::string entry;  // as find_entry takes it: id, id prefix or title
  std::string field;
};

// Splits |text| at its last ':', so that a title may hold colons when a
// field follows ("web:admin:password"); without a ':' the field is the
// password. nullopt for an empty entry or an empty field after the ':'.
std::optional<FieldRef> parse_field_ref(std::string_view text);

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_FIELD_REF_H_
