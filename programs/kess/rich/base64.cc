/*
 * Turns bytes into padded base64 and back, three bytes to four characters, through a 24-bit group
 * whose first byte sits highest. The decoder is strict and gives nothing at all for a text with
 * any fault.
 */
#include "rich/base64.h"

#include <stdint.h>

namespace kess_cli {
namespace {

constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives -1 for '=' too, which is how bytes_of_base64 refuses padding anywhere but at the very end.
int value_of(char c) {
  if (c >= 'A' && c <= 'Z') {
    return c - 'A';
  }
  if (c >= 'a' && c <= 'z') {
    return c - 'a' + 26;
  }
  if (c >= '0' && c <= '9') {
    return c - '0' + 52;
  }
  if (c == '+') {
    return 62;
  }
  return c == '/' ? 63 : -1;
}

}  // namespace

WipedString base64_of(std::string_view bytes) {
  WipedString out;
  // The exact size, each started group of three counted whole: 4 bytes give (4 + 2) / 3 * 4 = 8
  // characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t at = 0; at < bytes.size(); at += 3) {
    size_t left = bytes.size() - at;
    uint32_t group =
        static_cast<uint32_t>(static_cast<unsigned char>(bytes[at])) << 16;
    if (left > 1) {
      group |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 1]))
               << 8;
    }
    if (left > 2) {
      group |= static_cast<unsigned char>(bytes[at + 2]);
    }
    out.push_back(kAlphabet[group >> 18 & 63]);
    out.push_back(kAlphabet[group >> 12 & 63]);
    out.push_back(left > 1 ? kAlphabet[group >> 6 & 63] : '=');
    out.push_back(left > 2 ? kAlphabet[group & 63] : '=');
  }
  return out;
}

std::optional<WipedString> bytes_of_base64(std::string_view text) {
  if (text.size() % 4 != 0) {
    return std::nullopt;
  }
  WipedString out;
  out.reserve(text.size() / 4 * 3);
  for (size_t at = 0; at < text.size(); at += 4) {
    bool last = at + 4 == text.size();
    size_t padding = 0;
    // "TQ==" has padding 2 and the group 0x4d0000, which gives the single byte 'M'. "TR==" leaves
    // 0x4d1000, whose low bits are not zero, and is refused below. An empty text never gets here
    // and decodes to no bytes.
    if (last && text[at + 3] == '=') {
      padding = text[at + 2] == '=' ? 2 : 1;
    }
    uint32_t group = 0;
    for (size_t k = 0; k < 4; ++k) {
      int value = k >= 4 - padding ? 0 : value_of(text[at + k]);
      if (value < 0) {
        return std::nullopt;
      }
      group = group << 6 | static_cast<uint32_t>(value);
    }
    // The bits that padding leaves over must be zero, so that each text
    // has one meaning and the export's text comes back to the same bytes.
    if ((padding == 1 && (group & 0xff) != 0) ||
        (padding == 2 && (group & 0xffff) != 0)) {
      return std::nullopt;
    }
    out.push_back(static_cast<char>(group >> 16));
    if (padding < 2) {
      out.push_back(static_cast<char>(group >> 8 & 0xff));
    }
    if (padding < 1) {
      out.push_back(static_cast<char>(group & 0xff));
    }
  }
  return out;
}

}  // namespace kess_cli
