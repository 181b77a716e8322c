/*
 * Decides whether a code point may be shown as it stands, by checking the noncharacters with bit
 * tests and the rest against a sorted range table. A code point in neither counts as printable,
 * unassigned ones included.
 */
#include "text/printable.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>

namespace text {
namespace {

// Sorted and disjoint, so one binary search finds the range a code point could fall in.
constexpr std::array<std::pair<char32_t, char32_t>, 28> kNonPrintableRanges = {{
    {0x0000, 0x001F},   {0x007F, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},
    {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},
    {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},
    {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},
    {0xD800, 0xF8FF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x13438}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0xFFFFD}, {0x100000, 0x10FFFD},
}};

// The mask drops the lowest bit of the low 16, so the last two code points of every plane match:
// 0x1FFFF gives 0xFFFE.
bool IsNoncharacter(char32_t codePoint) {
  return (codePoint & 0xFFFE) == 0xFFFE || (codePoint >= 0xFDD0 && codePoint <= 0xFDEF);
}

}  // namespace

bool IsPrintable(char32_t codePoint) {
  if (IsNoncharacter(codePoint)) return false;
  // Finds the first range starting beyond the code point; just the one before it can hold it. For
  // 0x2010 that is 0x2000 to 0x200F, which ends too early, so it is printable.
  const auto after =
      std::upper_bound(kNonPrintableRanges.begin(), kNonPrintableRanges.end(), codePoint,
                       [](char32_t value, const auto& range) { return value < range.first; });
  return after == kNonPrintableRanges.begin() || codePoint > std::prev(after)->second;
}

}  // namespace text
