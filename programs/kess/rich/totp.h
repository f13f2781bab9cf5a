// One-time codes (RFC 6238 TOTP, on RFC 4226's HOTP): the secret as people
// are given it (base32, or an otpauth:// URI), and the code at a time.
//
// The HMAC is OpenSSL's, which kess links already: it has SHA-1, SHA-256
// and SHA-512 alike, and the key stays in kess's wiped memory rather than
// in another library's buffers.
#ifndef KESS_PROGRAMS_KESS_TOTP_H_
#define KESS_PROGRAMS_KESS_TOTP_H_

#include "kessarin.h"

#include <stdint.h>

#include <string>
#include <string_view>

#include "rich/rich_data.h"

namespace kess_cli {

// Reads a base32 secret (RFC 4648; case, spaces, dashes and '=' padding
// ignored) or an otpauth://totp/ URI with its secret, algorithm, digits and
// period. Refuses anything else with kExitUsage.
Totp parse_totp(std::string_view text);

// The key as base32 text without padding, for --reveal.
WipedString base32_of(const WipedString& key);

// The code of |totp| at |unix_time| (seconds), |digits| digits with leading
// zeros. The time is an argument, so the code at any moment can be checked.
std::string totp_code(const Totp& totp, int64_t unix_time);

// The seconds from |unix_time| until the code changes.
unsigned totp_seconds_left(const Totp& totp, int64_t unix_time);

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_TOTP_H_
