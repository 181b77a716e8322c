#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "text/controls.hpp"
#include "text/utf8.hpp"

namespace {

TEST(EscapeControlsTest, ControlCharactersBecomeVisibleEscapes) {
  struct Case {
    std::string name;
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"plain text kept", "SELECT * FROM \"flights\" WHERE id = 'x'",
       "SELECT * FROM \"flights\" WHERE id = 'x'"},
      {"line breaks", "x\r\n2026 FAKE", "x\\r\\n2026 FAKE"},
      {"escape sequence", "a\x1b[31mred", "a\\x1b[31mred"},
      {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
      {"tab", "a\tb", "a\\tb"},
      {"C1 control",
       "a\xc2\x9b"
       "31m",
       "a\\u009b31m"},
      {"invalid UTF-8 byte", "a\xff", "a\\xff"},
      {"printable non-ASCII kept", "\xc3\xa9\xe2\x9c\x88", "\xc3\xa9\xe2\x9c\x88"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(text::EscapeControls(test.input), test.expected);
  }
}

TEST(Utf8Test, DecodesStrictly) {
  struct Case {
    std::string input;
    char32_t codePoint;
    std::size_t width;
  };
  const std::vector<Case> cases = {
      {"A", U'A', 1},
      {"\xc3\xa9", U'\u00e9', 2},
      {"\xf0\x9f\x98\x80", U'\U0001F600', 4},
      {"\xc0\xaf", 0, 0},          // overlong
      {"\xed\xa0\x80", 0, 0},      // surrogate
      {"\xf4\x90\x80\x80", 0, 0},  // above U+10FFFF
      {"\xe2\x82", 0, 0},          // cut short
  };
  for (const Case& test : cases) {
    const text::utf8::Rune rune = text::utf8::Decode(test.input);
    EXPECT_EQ(rune.width, test.width) << test.input;
    EXPECT_EQ(rune.codePoint, test.codePoint) << test.input;
  }
  EXPECT_EQ(text::utf8::ToValid("a\xff"
                                "b"),
            "a\uFFFDb");
}

}  // namespace
