// Base64 (RFC 4648, with padding) for the bytes of attachments in kess's
// JSON export, which carries only text. Both ways stay in wiped memory.
#ifndef KESS_PROGRAMS_KESS_RICH_BASE64_H_
#define KESS_PROGRAMS_KESS_RICH_BASE64_H_

#include <optional>
#include <string_view>

#include "secrets/wiped.h"

namespace kess_cli {

WipedString base64_of(std::string_view bytes);
// The bytes of |text|; nothing when it is not padded base64 of the
// standard alphabet (no line breaks or white space).
std::optional<WipedString> bytes_of_base64(std::string_view text);

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_RICH_BASE64_H_
