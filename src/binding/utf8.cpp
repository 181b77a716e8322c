/*
 * Checks text for valid UTF-8 and repairs it where needed. Both public functions walk the text
 * with SequenceLength, which measures the sequence at the front or returns 0 when it is malformed
 * or cut short.
 */
#include "binding/utf8.hpp"

#include <cstddef>

namespace binding {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct LeadByte {
  std::size_t length;       // 0 when the byte cannot start a sequence
  unsigned char secondMin;  // the second byte's range excludes overlong forms, surrogates
  unsigned char secondMax;  // and code points above U+10FFFF
};

// The 0xED test must precede the wider 0xE1 to 0xEF range, or surrogates such as ED A0 80 would
// pass. Continuation bytes, 0xC0, 0xC1 and bytes above 0xF4 fall through to length 0.
LeadByte DescribeLead(unsigned char lead) {
  if (lead < 0x80) return {1, 0, 0};
  if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};
  if (lead == 0xED) return {3, 0x80, 0x9F};
  if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
  if (lead == 0xF0) return {4, 0x90, 0xBF};
  if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
  if (lead == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

bool IsContinuation(unsigned char byte) { return byte >= 0x80 && byte <= 0xBF; }

// Length of the valid sequence at the start of text (not empty), or 0.
std::size_t SequenceLength(std::string_view text) {
  LeadByte lead = DescribeLead(static_cast<unsigned char>(text[0]));
  if (lead.length <= 1 || text.size() < lead.length) return lead.length == 1 ? 1 : 0;
  auto second = static_cast<unsigned char>(text[1]);
  if (second < lead.secondMin || second > lead.secondMax) return 0;
  for (std::size_t i = 2; i < lead.length; ++i) {
    if (!IsContinuation(static_cast<unsigned char>(text[i]))) return 0;
  }
  return lead.length;
}

}  // namespace

bool IsValidUtf8(std::string_view text) {
  while (!text.empty()) {
    std::size_t length = SequenceLength(text);
    if (length == 0) return false;
    text.remove_prefix(length);
  }
  return true;
}

std::string ToValidUtf8(std::string_view text) {
  if (IsValidUtf8(text)) return std::string(text);
  std::string out;
  // A replacement turns one byte into three, so the extra 8 bytes cover four of them before the
  // string may have to grow.
  out.reserve(text.size() + 8);
  while (!text.empty()) {
    std::size_t length = SequenceLength(text);
    if (length == 0) {
      out += kReplacement;
      // Skips just the one bad byte, so that what follows is examined afresh: E2 82 41 becomes two
      // replacements and then "A".
      length = 1;
    } else {
      out += text.substr(0, length);
    }
    text.remove_prefix(length);
  }
  return out;
}

}  // namespace binding
