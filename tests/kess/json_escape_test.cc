// kess's one JSON string escaper, held against the JSON library's dump(),
// whose form every other JSON output of kess has.
#include "output/json_escape.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kess_cli {
namespace {

// The escaper is called with two kinds of output, Secret here and WipedString below, and the tests
// hold both to the same text.
std::string escaped_secret(std::string_view text) {
  Secret out;
  append_json_escaped(out, text);
  return std::string(out.view());
}

std::string escaped_wiped(std::string_view text) {
  WipedString out;
  append_json_escaped(out, text);
  return std::string(out);
}

// The inside of the string that dump() writes for |text|.
std::string dumped(std::string_view text) {
  // The copy into a std::string makes the value a JSON string, which dump() writes in quotes; the
  // next line cuts off the first and last character to leave the inside.
  std::string json = nlohmann::ordered_json(std::string(text)).dump();
  return json.substr(1, json.size() - 2);
}

TEST(JsonEscape, EveryAsciiByteIsWrittenAsDumpWritesIt) {
  // The loop stops at 0x7f because a lone byte from 0x80 up is not valid UTF-8, and dump() throws
  // on that by default.
  for (int byte = 0; byte < 0x80; ++byte) {
    std::string text(1, static_cast<char>(byte));
    SCOPED_TRACE("byte " + std::to_string(byte));
    EXPECT_EQ(escaped_secret(text), dumped(text));
    EXPECT_EQ(escaped_wiped(text), dumped(text));
  }
}

TEST(JsonEscape, TheFormsOfTheControlCharactersAndTextAroundThem) {
  struct Case {
    std::string_view text;
    std::string_view escaped;
  };
  // The row with \x00 gives its length, 3, since a plain literal would end at the NUL and test
  // nothing. DEL and multi-byte UTF-8 pass through unescaped.
  const Case cases[] = {
      {"", ""},
      {"\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
      {std::string_view("\x00\x01\x1f", 3), "\\u0000\\u0001\\u001f"},
      {"\x1b[2J", "\\u001b[2J"},
      {"say \"hi\" \\ bye", "say \\\"hi\\\" \\\\ bye"},
      {"a/b\x7f", "a/b\x7f"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.escaped));
    EXPECT_EQ(escaped_secret(c.text), c.escaped);
    EXPECT_EQ(escaped_wiped(c.text), c.escaped);
    // This checks the table itself against the library, so a wrong expectation cannot pass
    // unnoticed.
    EXPECT_EQ(escaped_secret(c.text), dumped(c.text));
  }
}

TEST(JsonEscape, AppendsToWhatIsThere) {
  Secret out;
  out.append("{\"password\": \"");
  // Only the new text is escaped: the tab becomes \t, while the quotes already in the output stay
  // as they are.
  append_json_escaped(out, "p\tw");
  out.push_back('"');
  EXPECT_EQ(out.view(), "{\"password\": \"p\\tw\"");
}

}  // namespace
}  // namespace kess_cli
