#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Strict UTF-8, shared by everything that reads or writes text: no overlong
// forms, no surrogates, nothing above U+10FFFF.
namespace text::utf8 {

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

struct Rune {
  char32_t codePoint = 0;
  std::size_t width = 0;  // 0 when the text does not start with a valid sequence
};

// The code point at the start of text (not empty) and its length in bytes.
Rune Decode(std::string_view text);

// Length of the valid sequence at the start of text (not empty), or 0.
inline std::size_t SequenceLength(std::string_view text) { return Decode(text).width; }

bool IsValid(std::string_view text);

// text with every byte that is not part of a valid sequence replaced by
// U+FFFD, one replacement per byte.
std::string ToValid(std::string_view text);

}  // namespace text::utf8
