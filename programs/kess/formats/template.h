// The templates of kess inject: text with {{ ENTRY:FIELD }} placeholders.
// "{{" always opens a placeholder, which ends at the next "}}" on the same
// line; the spaces and tabs inside the braces are not part of the
// reference.
#ifndef KESS_PROGRAMS_KESS_TEMPLATE_H_
#define KESS_PROGRAMS_KESS_TEMPLATE_H_

#include <stddef.h>

#include <string>
#include <string_view>
#include <vector>

#include "entries/field_ref.h"

namespace kess_cli {

// A template cut into the text between placeholders and the placeholders.
struct TemplatePart {
  std::string_view text;  // into the template: literal text, or the
                          // placeholder as written, braces included
  bool placeholder = false;
  FieldRef ref;     // a placeholder's reference
  size_t line = 0;  // where a placeholder starts, from 1
};

struct ParsedTemplate {
  std::vector<TemplatePart> parts;
  // Why the template is refused ("line 3: {{ without }} on its line");
  // empty when every placeholder is well formed.
  std::string error;
};

ParsedTemplate parse_template(std::string_view text);

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_TEMPLATE_H_
