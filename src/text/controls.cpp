#include "text/controls.hpp"

#include <fmt/format.h>

#include "text/utf8.hpp"

namespace text {
namespace {

bool IsControl(char32_t codePoint) {
  return codePoint < 0x20 || (codePoint >= 0x7F && codePoint <= 0x9F);
}

void AppendEscaped(std::string& out, char32_t codePoint) {
  switch (codePoint) {
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      break;
  }
  out += codePoint < 0x80 ? fmt::format("\\x{:02x}", static_cast<unsigned>(codePoint))
                          : fmt::format("\\u{:04x}", static_cast<unsigned>(codePoint));
}

}  // namespace

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const utf8::Rune rune = utf8::Decode(text);
    if (rune.width == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    if (IsControl(rune.codePoint)) {
      AppendEscaped(out, rune.codePoint);
    } else {
      out += text.substr(0, rune.width);
    }
    text.remove_prefix(rune.width);
  }
  return out;
}

}  // namespace text
