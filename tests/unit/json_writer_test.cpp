/*
 * Checks the JSON output code from its smallest pieces up to whole documents. Tables drive the
 * functions that append quoted text and numbers to a string, and number output is also read back
 * to show that no precision is lost. The Writer tests then make calls in document order and
 * compare the finished text, which shows where commas go and how escaping and number formats carry
 * over. Values that JSON cannot hold must throw json::EncodeError.
 */
#include "json/writer.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/number.hpp"

namespace {

struct TextCase {
  std::string input;
  std::string expected;
};

// Starts from an empty string, because AppendQuoted adds to what is already there.
std::string Quoted(std::string_view text) {
  std::string out;
  json::AppendQuoted(out, text);
  return out;
}

TEST(AppendQuoted, EscapesEachRule) {
  // The row with a zero byte passes its length, 8, because a string built from the bare literal
  // would end after "nul".
  const std::vector<TextCase> cases = {
      {"", R"("")"},
      {"plain text 123", R"("plain text 123")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("nul\0byte", 8), R"("nul\u0000byte")"},
      {"\x01\x1f\x7f", "\"\\u0001\\u001f\x7f\""},
      {"<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"\xE2\x80\xA8 and \xE2\x80\xA9", R"("\u2028 and \u2029")"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"\xE2\x80\xA7\xE2\x80\xAA", "\"\xE2\x80\xA7\xE2\x80\xAA\""},  // neighbours of U+2028/9
      {"\xDF\xBF\xEF\xBF\xBF\xF4\x8F\xBF\xBF", "\"\xDF\xBF\xEF\xBF\xBF\xF4\x8F\xBF\xBF\""},
      {"a\x80z", R"("a\ufffdz")"},                            // stray continuation byte
      {"\xC0\xAF", R"("\ufffd\ufffd")"},                      // overlong '/'
      {"\xE0\x80\xAF", R"("\ufffd\ufffd\ufffd")"},            // overlong three-byte
      {"\xF0\x8F\xBF\xBF", R"("\ufffd\ufffd\ufffd\ufffd")"},  // overlong four-byte
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate D800
      {"\xED\xBF\xBF", R"("\ufffd\ufffd\ufffd")"},            // surrogate DFFF
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xF5\x80", R"("\ufffd\ufffd")"},
      {"\xFF", R"("\ufffd")"},
      {"x\xE2\x82", R"("x\ufffd\ufffd")"},  // truncated at the end
      {"\xE2\x82x", R"("\ufffd\ufffdx")"},  // truncated in the middle
      {"\xF0\x9F\x98", R"("\ufffd\ufffd\ufffd")"},
      {"\xC3\xA9\xC3", "\"\xC3\xA9\\ufffd\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(Quoted(c.input), c.expected);
  }
}

// Text already in the string must survive, since a document is built by appending piece after
// piece.
TEST(AppendQuoted, AppendsToExistingText) {
  std::string out = "prefix:";
  json::AppendQuoted(out, "a<b");
  EXPECT_EQ(out, R"(prefix:"a\u003cb")");
}

// Shared by two tables that expect different text for the same value: 1e21 is "1e+21" from
// AppendNumber and a 1 with 21 zeros from AppendPlainDecimal.
struct NumberCase {
  double value;
  std::string expected;
};

// The exponent form starts at 1e21 and below 1e-6, so 1e20 is written out in full and 1e-7 is not.
// The literal 9007199254740993.0 is 2^53 + 1, which a double cannot hold; it is already rounded to
// 9007199254740992 before the call.
TEST(AppendNumber, WritesShortestForm) {
  const std::vector<NumberCase> cases = {
      {0.0, "0"},
      {-0.0, "-0"},
      {100.0, "100"},
      {120.5, "120.5"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {1e20, "100000000000000000000"},
      {123456789e12, "123456789000000000000"},
      {1e21, "1e+21"},
      {123456789e13, "1.23456789e+21"},
      {1e-6, "0.000001"},
      {1.25e-6, "0.00000125"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {-1.5e-7, "-1.5e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {9007199254740993.0, "9007199254740992"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    std::string out;
    json::AppendNumber(out, c.value);
    EXPECT_EQ(out, c.expected);
    // Reading the text back must give the same double, so the shortest form may not drop a digit
    // that matters.
    double readBack = 0;
    std::from_chars(out.data(), out.data() + out.size(), readBack);
    EXPECT_EQ(readBack, c.value);
    // Needed for the -0.0 row, because -0.0 == 0.0 is true and the check above would accept a lost
    // sign.
    EXPECT_EQ(std::signbit(readBack), std::signbit(c.value));
  }
}

TEST(AppendNumber, RejectsNanAndInfinity) {
  for (double value :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity()}) {
    std::string out;
    EXPECT_THROW(json::AppendNumber(out, value), json::EncodeError);
  }
}

// The smallest double, 5e-324, needs 323 zeros between the point and the 5. Unlike AppendNumber,
// this function writes NaN and the infinities as words instead of throwing.
TEST(AppendPlainDecimal, NeverUsesAnExponent) {
  const std::vector<NumberCase> cases = {
      {0.0, "0"},
      {-0.0, "-0"},
      {42.0, "42"},
      {-120.5, "-120.5"},
      {0.1, "0.1"},
      {1e21, "1000000000000000000000"},
      {123456789e13, "1234567890000000000000"},
      {1e-7, "0.0000001"},
      {1.5e-7, "0.00000015"},
      {5e-324, "0." + std::string(323, '0') + "5"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    std::string out;
    json::AppendPlainDecimal(out, c.value);
    EXPECT_EQ(out, c.expected);
  }
}

// Puts empty and filled containers, keys and scalars next to each other, since a comma depends on
// what came before. After "{}" closes inside the list, the next array still needs a comma, while
// the first item of a new container must not have one.
TEST(Writer, PlacesCommasInNestedContainers) {
  std::string out;
  json::Writer writer(out);
  writer.StartObject();
  writer.Key("id");
  // The largest unsigned 64-bit value, which would not fit in a signed integer and would lose
  // digits as a double.
  writer.Uint(18446744073709551615u);
  writer.Key("list");
  writer.StartArray();
  // Written as a subtraction because 9223372036854775808 does not fit in a signed 64-bit type, and
  // the minus sign would be applied only after the literal was read.
  writer.Int(-9223372036854775807 - 1);
  writer.StartObject();
  writer.EndObject();
  writer.StartArray();
  writer.EndArray();
  writer.StartObject();
  writer.Key("a");
  writer.Null();
  writer.Key("b");
  writer.Bool(true);
  writer.EndObject();
  writer.Double(0.5);
  writer.EndArray();
  writer.Key("ok");
  writer.Bool(false);
  writer.Key("name");
  writer.String("x\"y");
  writer.EndObject();
  EXPECT_EQ(out, R"({"id":18446744073709551615,"list":[-9223372036854775808,{},[],)"
                 R"({"a":null,"b":true},0.5],"ok":false,"name":"x\"y"})");
}

TEST(Writer, EscapesKeysAndWritesTopLevelScalars) {
  std::string out;
  json::Writer writer(out);
  writer.StartArray();
  writer.String("a");
  writer.String("b");
  writer.EndArray();
  EXPECT_EQ(out, R"(["a","b"])");

  std::string object;
  json::Writer objectWriter(object);
  objectWriter.StartObject();
  objectWriter.Key("<k>");
  objectWriter.Int(0);
  objectWriter.EndObject();
  EXPECT_EQ(object, R"({"\u003ck\u003e":0})");
}

// 1740804330 is 04:45:30 UTC, and the offset of 19800 seconds moves the local time to
// 10:15:30+05:30. The fraction 123456700 ns loses its trailing zeros and becomes .1234567. A
// default Timestamp is the first moment of year 1.
TEST(Writer, WritesTimestampsAsRfc3339Strings) {
  std::string out;
  json::Writer writer(out);
  writer.StartArray();
  writer.Time(wallclock::Timestamp{1'740'804'330, 123'456'700, 5 * 3600 + 30 * 60});
  writer.Time(wallclock::Timestamp{});
  writer.EndArray();
  EXPECT_EQ(out, R"(["2025-03-01T10:15:30.1234567+05:30","0001-01-01T00:00:00Z"])");
}

TEST(Writer, RejectsValuesJsonCannotHold) {
  std::string out;
  json::Writer writer(out);
  // Year 0 begins at -62167219200; one second earlier is year -1.
  EXPECT_THROW(writer.Time(wallclock::Timestamp{-62'167'219'201, 0, 0}), json::EncodeError);
  // The first second of year 10000, which no longer fits the four-digit year of RFC 3339.
  EXPECT_THROW(writer.Time(wallclock::Timestamp{253'402'300'800, 0, 0}), json::EncodeError);
  EXPECT_THROW(writer.Double(std::nan("")), json::EncodeError);
}

}  // namespace
