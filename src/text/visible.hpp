#pragma once

#include <algorithm>
#include <string_view>

namespace text {

// Whether every character is visible ASCII (0x21 to 0x7E): no blank, no
// control byte, nothing beyond ASCII, so the text can stand in a header or a
// log line as it is.
inline bool IsVisibleAscii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c >= 0x21 && c <= 0x7E; });
}

}  // namespace text
