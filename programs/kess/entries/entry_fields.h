// The text fields of a record: read within the field, written only when the
// text fits.
#ifndef KESS_PROGRAMS_KESS_ENTRY_FIELDS_H_
#define KESS_PROGRAMS_KESS_ENTRY_FIELDS_H_

#include "kessarin.h"

#include <stddef.h>
#include <string.h>

#include <string>
#include <string_view>

namespace kess_cli {

// The text of a field of |N| bytes, up to its first NUL or its end.
template <size_t N>
std::string_view text_of(const char (&field)[N]) {
  return {field, strnlen(field, N)};
}

// Refuses text that a field of |size| bytes (NUL included) cannot hold
// whole, and text with a NUL byte, naming the field: "title is 300 bytes;
// the limit is 255". |where| goes in front of the message ("a.csv record
// 3: "). Throws a Failure (kExitTooLong, or kExitUsage for a NUL).
void check_fits(std::string_view text, size_t size, const char* name,
                const std::string& where = "");

// Checks |text| as check_fits does, then stores it in the field and zeroes
// the rest of the field.
void set_field(char* field, size_t size, std::string_view text,
               const char* name);

template <size_t N>
void set_text(char (&field)[N], std::string_view text, const char* name) {
  set_field(field, N, text, name);
}

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_ENTRY_FIELDS_H_
