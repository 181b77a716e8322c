#include "binding/syntax_error.hpp"

#include <cctype>

namespace binding {
namespace {

// Where the offending byte is and what the reader was doing when it met it.
struct Fault {
  std::size_t at;
  std::string what;
};

// The letter that names byte in an escape such as \n, or 0 when it has none.
char EscapeLetter(unsigned char byte) {
  switch (byte) {
    case '\a':
      return 'a';
    case '\b':
      return 'b';
    case '\f':
      return 'f';
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\t':
      return 't';
    case '\v':
      return 'v';
    case '\\':
      return '\\';
    case '\'':
      return '\'';
    default:
      return 0;
  }
}

bool IsLowerLetter(char c) { return c >= 'a' && c <= 'z'; }

// RapidJSON reports one code for a byte that starts no value, a bad byte after '-', and a bad
// byte inside true, false or null; the bytes before the offset tell them apart.
Fault ValueFault(std::string_view body, std::size_t offset) {
  if (offset > 0 && body[offset - 1] == '-') return {offset, "in numeric literal"};
  std::size_t start = offset;
  while (start > 0 && IsLowerLetter(body[start - 1])) --start;
  std::string_view written = body.substr(start, offset - start);
  for (std::string_view literal : {"true", "false", "null"}) {
    if (!written.empty() && written.size() < literal.size() && literal.starts_with(written)) {
      return {offset, "in literal " + std::string(literal) + " (expecting " +
                          QuoteByte(static_cast<unsigned char>(literal[written.size()])) + ")"};
    }
  }
  return {offset, "looking for beginning of value"};
}

// RapidJSON puts escape errors at the backslash; the offending byte comes after it.
Fault EscapeFault(std::string_view body, std::size_t offset) {
  if (offset < body.size() && body[offset] == '\\') return {offset + 1, "in string escape code"};
  return {offset, "in string literal"};
}

Fault HexEscapeFault(std::string_view body, std::size_t offset) {
  std::size_t at = offset + 2;  // past the backslash and the 'u'
  while (at < body.size() && std::isxdigit(static_cast<unsigned char>(body[at])) != 0) ++at;
  return {at, "in \\u hexadecimal character escape"};
}

Fault FaultOf(std::string_view body, rapidjson::ParseErrorCode code, std::size_t offset) {
  switch (code) {
    case rapidjson::kParseErrorValueInvalid:
      return ValueFault(body, offset);
    case rapidjson::kParseErrorObjectMissName:
      return {offset, "looking for beginning of object key string"};
    case rapidjson::kParseErrorObjectMissColon:
      return {offset, "after object key"};
    case rapidjson::kParseErrorObjectMissCommaOrCurlyBracket:
      return {offset, "after object key:value pair"};
    case rapidjson::kParseErrorArrayMissCommaOrSquareBracket:
      return {offset, "after array element"};
    case rapidjson::kParseErrorStringEscapeInvalid:
      return EscapeFault(body, offset);
    case rapidjson::kParseErrorStringMissQuotationMark:
      return {offset, "in string literal"};
    case rapidjson::kParseErrorStringUnicodeEscapeInvalidHex:
      return HexEscapeFault(body, offset);
    case rapidjson::kParseErrorNumberMissFraction:
      return {offset, "after decimal point in numeric literal"};
    case rapidjson::kParseErrorNumberMissExponent:
      return {offset, "in exponent of numeric literal"};
    default:  // kParseErrorDocumentEmpty; the others do not occur with the flags in use
      return {offset, "looking for beginning of value"};
  }
}

}  // namespace

std::string QuoteByte(unsigned char byte) {
  if (char letter = EscapeLetter(byte); letter != 0) return std::string{'\'', '\\', letter, '\''};
  if (byte >= 0x20 && byte < 0x7F) return std::string{'\'', static_cast<char>(byte), '\''};
  constexpr std::string_view kHexDigits = "0123456789abcdef";
  return std::string{'\'', '\\', 'x', kHexDigits[byte >> 4], kHexDigits[byte & 0xFU], '\''};
}

std::string SyntaxErrorText(std::string_view body, rapidjson::ParseErrorCode code,
                            std::size_t offset) {
  Fault fault = FaultOf(body, code, offset);
  if (fault.at >= body.size()) {
    return code == rapidjson::kParseErrorDocumentEmpty ? "EOF" : "unexpected EOF";
  }
  return "invalid character " + QuoteByte(static_cast<unsigned char>(body[fault.at])) + " " +
         fault.what;
}

}  // namespace binding
