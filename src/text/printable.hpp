#pragma once

namespace text {

// False for assigned code points a terminal would not show as a glyph: controls, format
// characters, separators other than the ASCII space, surrogates, private use and
// noncharacters.
bool IsPrintable(char32_t codePoint);

}  // namespace text
