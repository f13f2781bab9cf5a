#include "output/json_escape.h"

#include "output/render.h"

namespace kess_cli {
namespace {

template <typename Text>
void append_escaped(Text& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Unsigned, so that bytes from 0x80 up do not compare below 0x20 where char is signed.
    auto byte = static_cast<unsigned char>(c);
    char32_t code_point = 0;
    // Zero for ASCII, malformed UTF-8 and harmless characters, which the switch then takes
    // bytewise.
    if (size_t length = json_escaped_character(text.substr(i), code_point)) {
      // A C1 control or invisible format character: the same text to a
      // program, nothing raw for a terminal.
      char escape[kJsonEscapeSize];
      out.append(
          std::string_view(escape, format_json_escape(code_point, escape)));
      wipe_secret(escape, sizeof escape);
      code_point = 0;
      // The loop's ++i adds the last byte: U+202E, three bytes, moves 2 here.
      i += length - 1;
      continue;
    }
    switch (byte) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\r':
        out.append("\\r");
        break;
      default:
        if (byte < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[byte >> 4]);
          out.push_back(kHex[byte & 0xf]);
        } else {
          out.push_back(c);
        }
        break;
    }
  }
}

}  // namespace

void append_json_escaped(Secret& out, std::string_view text) {
  append_escaped(out, text);
}

void append_json_escaped(WipedString& out, std::string_view text) {
  append_escaped(out, text);
}

}  // namespace kess_cli
