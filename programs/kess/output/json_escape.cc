#include "output/json_escape.h"

namespace kess_cli {
namespace {

template <typename Text>
void append_escaped(Text& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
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
