/*
 * Rewrites text so that control characters and broken UTF-8 show up as escapes, in a light style
 * or as a quoted literal. AppendEscaped walks the text from the front: bytes below 0x80 go to
 * AppendAscii, decoded sequences to AppendRune, and a byte that starts no valid sequence is
 * written as hex. The Style passed down decides how much gets escaped.
 */
#include "text/controls.hpp"

#include <cstdint>

#include "text/printable.hpp"
#include "text/utf8.hpp"

namespace text {
namespace {

// A quoted literal escapes more than text meant to stay readable as it stands.
enum class Style { kControls, kLiteral };

// Writes a fixed number of digits, highest first, zeros included: 0x85 with four digits gives
// 0085.
void AppendHex(std::string& out, std::string_view prefix, std::uint32_t value, int digits) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out += kHexDigits[(value >> shift) & 0xF];
}

std::string_view NamedEscape(unsigned char byte, Style style) {
  switch (byte) {
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      break;
  }
  // The light style has just the three names above, so a bell becomes \x07 there, while quotes and
  // backslashes stay as they are.
  if (style == Style::kControls) return {};
  switch (byte) {
    case '\a':
      return "\\a";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\v':
      return "\\v";
    case '\\':
      return "\\\\";
    case '"':
      return "\\\"";
    default:
      return {};
  }
}

void AppendAscii(std::string& out, unsigned char byte, Style style) {
  if (const std::string_view named = NamedEscape(byte, style); !named.empty()) {
    out += named;
  } else if (byte < 0x20 || byte == 0x7F) {
    AppendHex(out, "\\x", byte, 2);
  } else {
    out += static_cast<char>(byte);
  }
}

bool IsC1Control(char32_t codePoint) { return codePoint >= 0x80 && codePoint <= 0x9F; }

void AppendRune(std::string& out, std::string_view encoded, char32_t codePoint, Style style) {
  // IsPrintable also rejects the C1 range, so the literal style escapes at least what the light
  // one does.
  const bool escaped = style == Style::kLiteral ? !IsPrintable(codePoint) : IsC1Control(codePoint);
  if (!escaped) {
    out += encoded;
  } else if (codePoint <= 0xFFFF) {
    AppendHex(out, "\\u", codePoint, 4);
  } else {
    AppendHex(out, "\\U", codePoint, 8);
  }
}

void AppendEscaped(std::string& out, std::string_view text, Style style) {
  while (!text.empty()) {
    const auto byte = static_cast<unsigned char>(text[0]);
    if (byte < 0x80) {
      AppendAscii(out, byte, style);
      text.remove_prefix(1);
      continue;
    }
    const utf8::Rune rune = utf8::Decode(text);
    // Just one byte is consumed, so decoding resumes at the next and no valid character is
    // swallowed: E2 82 41 comes out as \xe2\x82A.
    if (rune.width == 0) {
      AppendHex(out, "\\x", byte, 2);
      text.remove_prefix(1);
      continue;
    }
    AppendRune(out, text.substr(0, rune.width), rune.codePoint, style);
    text.remove_prefix(rune.width);
  }
}

}  // namespace

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text, Style::kControls);
  return out;
}

std::string QuoteLiteral(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  AppendQuotedLiteral(out, text);
  return out;
}

void AppendQuotedLiteral(std::string& out, std::string_view text) {
  out += '"';
  AppendEscaped(out, text, Style::kLiteral);
  out += '"';
}

}  // namespace text
