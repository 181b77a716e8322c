/*
 * Checks how text is made printable and how UTF-8 is decoded, using tables of input and expected
 * output that each test walks in a loop. EscapeControls leaves quotes and backslashes alone, while
 * QuoteLiteral wraps the text in quotes and escapes those too. The last table covers the strict
 * decoder by itself, and ToValid is checked with a single malformed byte.
 */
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
      {"bell, quote and backslash", "\a\"\\", "\\x07\"\\"},
      {"printable non-ASCII kept", "\xc3\xa9\xe2\x9c\x88", "\xc3\xa9\xe2\x9c\x88"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(text::EscapeControls(test.input), test.expected);
  }
}

TEST(QuoteLiteralTest, EscapesEverythingThatIsNotPrintable) {
  struct Case {
    std::string input, expected;
  };
  // An encoded U+FFFD stays as it is, but malformed bytes turn into \x escapes, so the two remain
  // distinct in the output. The explicit length 8 keeps the leading NUL from ending the string.
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"/flights?page=2", R"("/flights?page=2")"},
      {"a b", R"("a b")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1b[31m\x7f", 8), R"("\x00\x01\x1b[31m\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xc3(", R"("\xc3(")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"\xc2\x85", R"("\u0085")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xef\xbf\xbf", R"("\uffff")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xf4\x8f\xbf\xbd", R"("\U0010fffd")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(text::QuoteLiteral(c.input), c.expected);
  }
}

TEST(Utf8Test, DecodesStrictly) {
  struct Case {
    std::string input;
    char32_t codePoint;
    std::size_t width;
  };
  // Width 0 together with code point 0 marks input that does not start with a well-formed
  // sequence.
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
