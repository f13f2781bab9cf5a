#include "rich/totp.h"

#include <array>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "cli/errors.h"

namespace kess_cli {
namespace {

constexpr std::string_view kBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::string_view kUriPrefix = "otpauth://";

// Each character adds five bits at the low end of buffer, and a byte is taken off the top once
// eight are there. "MY" is 12 then 24: buffer is 12 * 32 + 24 = 408 with 10 bits, 408 >> 2 = 102
// gives the byte 'f', and the two bits left over are dropped.
WipedString decode_base32(std::string_view text) {
  WipedString key;
  uint32_t buffer = 0;
  int bits = 0;
  bool padding = false;
  for (char c : text) {
    if (c == ' ' || c == '-') {
      continue;
    }
    // More padding, spaces or dashes may follow; a letter or digit after padding is refused below.
    if (c == '=') {
      padding = true;
      continue;
    }
    char upper = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    size_t value = kBase32.find(upper);
    if (value == std::string_view::npos || padding) {
      throw Failure(kExitUsage,
                    "the TOTP secret is not base32 (letters A-Z and digits "
                    "2-7) or an otpauth:// URI");
    }
    // At most 7 bits wait from earlier rounds, so 12 bits hold them and the new five; the mask
    // drops bits already written out.
    buffer = (buffer << 5 | static_cast<uint32_t>(value)) & 0xfff;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      key.push_back(static_cast<char>((buffer >> bits) & 0xff));
    }
  }
  wipe_secret(&buffer, sizeof buffer);
  // A lone character gives five bits and no byte, so it ends here too, as does text of nothing but
  // spaces, dashes and padding.
  if (key.empty()) {
    throw Failure(kExitUsage, "the TOTP secret is empty");
  }
  return key;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// A '%' without two hex digits after it is kept as it stands, so "5%" stays "5%", while "%20" and
// '+' both become a space. The secret parameter passes through here, hence the WipedString.
WipedString percent_decoded(std::string_view text) {
  WipedString out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
        hex_digit(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit(text[i + 1]) * 16 +
                                      hex_digit(text[i + 2])));
      i += 2;
    } else if (text[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Six digits at most keep an accepted value below 1000000, so it cannot have wrapped. Longer text
// still runs through the loop, but ok is already false and the value goes unused.
unsigned parse_number(std::string_view text, unsigned low, unsigned high,
                      const char* what) {
  unsigned value = 0;
  bool ok = !text.empty() && text.size() <= 6;
  for (char c : text) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (!ok || value < low || value > high) {
    throw Failure(kExitUsage, std::string("the otpauth:// ") + what +
                                  " is not a number from " +
                                  std::to_string(low) + " to " +
                                  std::to_string(high));
  }
  return value;
}

// The caller has matched kUriPrefix, so the first substr cannot start past the end. The label
// between "totp/" and '?' is skipped unread. A parameter given twice takes its last value, and one
// without '=' counts as empty.
Totp parse_uri(std::string_view uri) {
  std::string_view rest = uri.substr(kUriPrefix.size());
  if (rest.substr(0, 5) != "totp/" && rest.substr(0, 5) != "TOTP/") {
    throw Failure(kExitUsage,
                  "only otpauth://totp/ URIs are taken (no HOTP counters)");
  }
  size_t query = rest.find('?');
  if (query == std::string_view::npos) {
    throw Failure(kExitUsage, "the otpauth:// URI has no secret");
  }
  rest.remove_prefix(query + 1);
  Totp totp;
  bool have_secret = false;
  while (!rest.empty()) {
    size_t end = rest.find('&');
    std::string_view pair = rest.substr(0, end);
    // Without another '&', pair already took all that remained, and an empty rest ends the loop.
    rest = end == std::string_view::npos ? "" : rest.substr(end + 1);
    size_t equals = pair.find('=');
    std::string_view name = pair.substr(0, equals);
    WipedString value = percent_decoded(
        equals == std::string_view::npos ? "" : pair.substr(equals + 1));
    // Names are compared as written, case included and without percent-decoding; only the values
    // were decoded.
    if (name == "secret") {
      totp.key = decode_base32(value);
      have_secret = true;
    } else if (name == "algorithm") {
      if (value == "SHA1" || value == "sha1") {
        totp.algorithm = TotpAlgorithm::kSha1;
      } else if (value == "SHA256" || value == "sha256") {
        totp.algorithm = TotpAlgorithm::kSha256;
      } else if (value == "SHA512" || value == "sha512") {
        totp.algorithm = TotpAlgorithm::kSha512;
      } else {
        throw Failure(kExitUsage,
                      "the otpauth:// algorithm is not SHA1, SHA256 or SHA512");
      }
    } else if (name == "digits") {
      totp.digits = parse_number(value, 6, 8, "digits");
    } else if (name == "period") {
      totp.period = parse_number(value, 1, 86400, "period");
    }
    // issuer, image and the like name the account; kess keeps the title.
  }
  // This catches a missing parameter; a secret that is present but empty has already failed in
  // decode_base32.
  if (!have_secret) {
    throw Failure(kExitUsage, "the otpauth:// URI has no secret");
  }
  return totp;
}

const EVP_MD* digest_of(TotpAlgorithm algorithm) {
  switch (algorithm) {
    case TotpAlgorithm::kSha256:
      return EVP_sha256();
    case TotpAlgorithm::kSha512:
      return EVP_sha512();
    case TotpAlgorithm::kSha1:
      break;
  }
  return EVP_sha1();
}

}  // namespace

// Trailing spaces and carriage returns go first, since in a URI they would join the last value:
// "digits=6 " would fail in parse_number. Text without the exact lowercase prefix is read as
// base32.
Totp parse_totp(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  if (text.substr(0, kUriPrefix.size()) == kUriPrefix) {
    return parse_uri(text);
  }
  Totp totp;
  totp.key = decode_base32(text);
  return totp;
}

// Takes eight bits in and gives five out, with up to four waiting between bytes. The byte 'f'
// (0x66) gives 01100, 'M', and its last bits 110 are filled up to 11000, 'Y'.
WipedString base32_of(const WipedString& key) {
  WipedString text;
  uint32_t buffer = 0;
  int bits = 0;
  for (char c : key) {
    // Without the cast, a byte from 0x80 up could be sign-extended and overwrite the waiting bits.
    buffer = (buffer << 8 | static_cast<unsigned char>(c)) & 0xfff;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      text.push_back(kBase32[(buffer >> bits) & 0x1f]);
    }
  }
  if (bits > 0) {
    text.push_back(kBase32[(buffer << (5 - bits)) & 0x1f]);
  }
  wipe_secret(&buffer, sizeof buffer);
  return text;
}

// totp.period must not be zero, as it divides the time; parse_uri accepts 1 to 86400.
std::string totp_code(const Totp& totp, int64_t unix_time) {
  // RFC 6238: T = floor(time / period), counted from the epoch; times
  // before it count down from -1.
  int64_t step = unix_time / static_cast<int64_t>(totp.period);
  // Division rounds toward zero, so a negative time with a remainder needs one step less: with a
  // period of 30, -1 / 30 is 0 and becomes -1, while -30 gives -1 already.
  if (unix_time < 0 && unix_time % static_cast<int64_t>(totp.period) != 0) {
    --step;
  }
  auto counter = static_cast<uint64_t>(step);
  std::array<unsigned char, 8> message{};
  // The HMAC input is the counter in big-endian order, so the lowest byte is written last in the
  // array and first in the loop.
  for (int i = 7; i >= 0; --i) {
    message[static_cast<size_t>(i)] = static_cast<unsigned char>(counter);
    counter >>= 8;
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int mac_size = 0;
  if (HMAC(digest_of(totp.algorithm), totp.key.data(),
           static_cast<int>(totp.key.size()), message.data(), message.size(),
           mac.data(), &mac_size) == nullptr ||
      mac_size < 20) {
    wipe_secret(mac.data(), mac.size());
    throw Failure(kExitCrypto, "the crypto library's HMAC failed");
  }
  // RFC 4226 dynamic truncation.
  unsigned offset = mac[mac_size - 1] & 0x0f;
  // offset is 0 to 15, so the highest index read is 18, within the 20 bytes required above. The
  // 0x7f clears the top bit and leaves a 31-bit number.
  uint32_t binary = (static_cast<uint32_t>(mac[offset]) & 0x7f) << 24 |
                    static_cast<uint32_t>(mac[offset + 1]) << 16 |
                    static_cast<uint32_t>(mac[offset + 2]) << 8 |
                    static_cast<uint32_t>(mac[offset + 3]);
  wipe_secret(mac.data(), mac.size());
  uint32_t modulo = 1;
  // For the 6 to 8 digits that parse_uri accepts, modulo is at most 100000000 and fits 32 bits.
  for (unsigned i = 0; i < totp.digits; ++i) {
    modulo *= 10;
  }
  std::string digits = std::to_string(binary % modulo);
  wipe_secret(&binary, sizeof binary);
  // to_string gives no leading zeros, so the number is laid over the right end of a row of them:
  // 4821 with six digits becomes "004821".
  std::string code(totp.digits, '0');
  code.replace(totp.digits - digits.size(), digits.size(), digits);
  wipe_secret(digits.data(), digits.size());
  return code;
}

// The result runs from 1 to period: with a period of 30, time 59 is 29 seconds in and leaves 1,
// and time 60 leaves 30. Adding period before the second % lifts a negative remainder into range,
// so -1 also counts as 29 seconds in.
unsigned totp_seconds_left(const Totp& totp, int64_t unix_time) {
  int64_t period = totp.period;
  int64_t into = ((unix_time % period) + period) % period;
  return static_cast<unsigned>(period - into);
}

}  // namespace kess_cli
