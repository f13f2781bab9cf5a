// Random passwords and random version-4 UUIDs, drawn from OpenSSL's generator.
#include "generators.h"

#include <string.h>

#include <openssl/rand.h>

namespace {

constexpr char kLower[] = "abcdefghijklmnopqrstuvwxyz";
constexpr char kUpper[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr char kDigits[] = "0123456789";
constexpr char kSymbols[] = "!@#$%^&*()-_=+[]{}|;:,.<>?";

// Appends a class (without its NUL) to the pool and returns the new length.
template <size_t N>
size_t append_class(char* pool, size_t length, const char (&chars)[N]) {
  memcpy(pool + length, chars, N - 1);
  return length + (N - 1);
}

}  // namespace

namespace kess {

kess_status generate_password(uint32_t length, bool use_upper, bool use_lower,
                              bool use_digits, bool use_symbols,
                              char* out_buffer) {
  // The pool order, not the parameter order, decides which character a
  // random byte yields: lower, upper, digits, symbols.
  char pool[256] = {};
  size_t n = 0;
  if (use_lower) {
    n = append_class(pool, n, kLower);
  }
  if (use_upper) {
    n = append_class(pool, n, kUpper);
  }
  if (use_digits) {
    n = append_class(pool, n, kDigits);
  }
  if (use_symbols) {
    n = append_class(pool, n, kSymbols);
  }
  if (n == 0) {
    return KESS_ERR_INVALID_ARG;
  }
  // Bytes at or above the largest multiple of n below 256 are drawn again:
  // taking them mod n would favour the first 256 mod n characters.
  const unsigned limit = (256 / n) * n;
  for (uint32_t i = 0; i < length; ++i) {
    unsigned char b = 0;
    do {
      if (RAND_bytes(&b, 1) != 1) {
        return KESS_ERR_CRYPTO;
      }
    } while (b >= limit);
    out_buffer[i] = pool[b % n];
  }
  out_buffer[length] = '\0';
  return KESS_OK;
}

void generate_uuid(char* out_buffer) {
  static const char* const hex = "0123456789abcdef";
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    memset(bytes, 0, sizeof bytes);  // the nil UUID: well-formed, no status
  } else {
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // v4
    bytes[8] =
        static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122
  }
  char* out = out_buffer;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      *out++ = '-';
    }
    *out++ = hex[bytes[i] >> 4];
    *out++ = hex[bytes[i] & 0x0F];
  }
  *out = '\0';
}

}  // namespace kess
