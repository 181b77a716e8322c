#pragma once

#include <cstddef>
#include <string_view>

namespace dotenv::detail {

// U+0085 and U+00A0 as they appear in UTF-8 text.
inline constexpr std::string_view kNextLine = "\xC2\x85";
inline constexpr std::string_view kNoBreakSpace = "\xC2\xA0";

inline bool IsAsciiBlank(char c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r';
}

// Length of the blank that starts text, 0 if none. Outside keys the text is taken as UTF-8.
inline std::size_t LeadingBlankLength(std::string_view text) {
  if (text.empty()) return 0;
  if (IsAsciiBlank(text.front())) return 1;
  if (text.starts_with(kNextLine) || text.starts_with(kNoBreakSpace)) return 2;
  return 0;
}

// Length of the blank that ends text, 0 if none. Matching the whole two-byte sequence keeps
// characters such as "à" (C3 A0) intact.
inline std::size_t TrailingBlankLength(std::string_view text) {
  if (text.empty()) return 0;
  if (IsAsciiBlank(text.back())) return 1;
  if (text.ends_with(kNextLine) || text.ends_with(kNoBreakSpace)) return 2;
  return 0;
}

// Inside keys every byte stands for its Latin-1 character.
inline bool IsKeyBlank(unsigned char byte) {
  return IsAsciiBlank(static_cast<char>(byte)) || byte == 0x85 || byte == 0xA0;
}

inline bool IsLatin1Letter(unsigned char byte) {
  if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z')) return true;
  if (byte == 0xAA || byte == 0xB5 || byte == 0xBA) return true;
  return byte >= 0xC0 && byte != 0xD7 && byte != 0xF7;
}

inline bool IsKeyByte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return IsLatin1Letter(byte) || (c >= '0' && c <= '9') || c == '_' || c == '.' || IsKeyBlank(byte);
}

}  // namespace dotenv::detail
