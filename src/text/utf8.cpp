/*
 * Decodes strict UTF-8 one sequence at a time; validation and repair are loops over that same
 * decoding, so they agree on what is valid. A width of 0 signals an invalid start, and the callers
 * must pass a non-empty text.
 */
#include "text/utf8.hpp"

namespace text::utf8 {

Rune Decode(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return {lead, 1};
  std::size_t width = 0;
  // The second byte's range rules out overlong forms, surrogates and code
  // points above U+10FFFF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    width = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    width = 3;
    low = lead == 0xE0 ? 0xA0 : low;
    high = lead == 0xED ? 0x9F : high;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    width = 4;
    low = lead == 0xF0 ? 0x90 : low;
    high = lead == 0xF4 ? 0x8F : high;
  }
  // Covers leads that start no sequence, such as a stray continuation byte or C0, and text that
  // ends too soon.
  if (width == 0 || text.size() < width) return {};
  // Keeps the lead's payload bits: for E2 82 AC the mask is 0x0F, leaving 2, and the loop builds
  // 0x82 and then 0x20AC.
  char32_t codePoint = lead & (0x7F >> width);
  for (std::size_t i = 1; i < width; ++i) {
    const auto next = static_cast<unsigned char>(text[i]);
    if (next < low || next > high) return {};
    // The narrowed range applies to the second byte alone.
    low = 0x80;
    high = 0xBF;
    codePoint = (codePoint << 6) | (next & 0x3F);
  }
  return {codePoint, width};
}

bool IsValid(std::string_view text) {
  while (!text.empty()) {
    const std::size_t length = SequenceLength(text);
    if (length == 0) return false;
    text.remove_prefix(length);
  }
  return true;
}

std::string ToValid(std::string_view text) {
  if (IsValid(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  while (!text.empty()) {
    std::size_t length = SequenceLength(text);
    if (length == 0) {
      out += kReplacement;
      length = 1;
    } else {
      out += text.substr(0, length);
    }
    text.remove_prefix(length);
  }
  return out;
}

}  // namespace text::utf8
