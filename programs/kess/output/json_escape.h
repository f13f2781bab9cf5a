// The inside of a JSON string, written the way the JSON library's dump()
// writes it, so that every JSON kess prints, through dump() or by hand,
// has one form: the quote and the backslash escaped, \b \f \n \r \t for
// those five control characters, \u00XX (lower-case hex) for the other
// bytes below 0x20, C1 controls and invisible format characters as \u
// escapes (as json_for_terminal writes them into dump()'s output, so that
// no JSON kess prints acts on a terminal), and every other byte as it is.
// The text is taken byte by byte: a caller that must write valid JSON
// checks first that the text is UTF-8.
#ifndef KESS_PROGRAMS_KESS_JSON_ESCAPE_H_
#define KESS_PROGRAMS_KESS_JSON_ESCAPE_H_

#include <string_view>

#include "secrets/secret.h"
#include "secrets/wiped.h"

namespace kess_cli {

// Appends the escaped |text| to |out|, without the quotes around it; no
// byte of |text| passes through any other buffer.
void append_json_escaped(Secret& out, std::string_view text);
void append_json_escaped(WipedString& out, std::string_view text);

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_JSON_ESCAPE_H_
