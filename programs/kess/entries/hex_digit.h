// The value of one hexadecimal digit of either case, for the text formats
// that spell bytes in hex (breach lists, Assuan's %XX escapes).
#ifndef KESS_PROGRAMS_KESS_ENTRIES_HEX_DIGIT_H_
#define KESS_PROGRAMS_KESS_ENTRIES_HEX_DIGIT_H_

namespace kess_cli {

// 0 to 15, or -1 for a character that is no hex digit.
inline int hex_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_ENTRIES_HEX_DIGIT_H_
