/*
 * Measures JSON number text and converts it to integers or doubles. NumberLength checks the
 * grammar by itself; the converters count on text that has that form, because from_chars also
 * takes spellings JSON forbids, such as leading zeros. For doubles, a range error is settled by
 * working out the number's decimal magnitude from its text.
 */
#include "json/read_number.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

namespace json {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Returns `pos` unchanged when no digit stands there, which NumberLength uses to detect a missing
// fraction or exponent.
std::size_t SkipDigits(std::string_view text, std::size_t pos) {
  while (pos < text.size() && IsDigit(text[pos])) ++pos;
  return pos;
}

template <class Integer>
std::optional<Integer> ReadInteger(std::string_view text) {
  if (text.find_first_of(".eE") != std::string_view::npos) return std::nullopt;
  Integer value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A minus sign is an error for an unsigned type, so even -0 gives nothing there.
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Digits stop being read once the exponent reaches this, so it stays below ten times the cap and
// cannot overflow.
constexpr long long kExponentCap = 1'000'000'000;

// Power of ten of the first significant digit, with the exponent saturated; from_chars reports
// a range error both above and below the doubles, and this tells the two apart.
long long LeadingDigitPower(std::string_view text) {
  std::size_t pos = text.front() == '-' ? 1 : 0;
  std::size_t intEnd = SkipDigits(text, pos);
  long long power = 0;
  if (text[pos] != '0') {
    power = static_cast<long long>(intEnd - pos) - 1;
  } else if (intEnd < text.size() && text[intEnd] == '.') {
    std::size_t firstSignificant = text.find_first_not_of('0', intEnd + 1);
    // In 0.0012 the point is at index 1 and the first significant digit at 4, giving -3.
    power = -static_cast<long long>(firstSignificant - intEnd);
  }
  std::size_t expPos = text.find_first_of("eE");
  if (expPos == std::string_view::npos) return power;
  std::size_t digitPos = expPos + 1;
  bool negative = text[digitPos] == '-';
  if (text[digitPos] == '-' || text[digitPos] == '+') ++digitPos;
  long long exponent = 0;
  for (; digitPos < text.size() && exponent < kExponentCap; ++digitPos) {
    exponent = exponent * 10 + (text[digitPos] - '0');
  }
  // 250e-400 has power 2 from its integer part, so the result is -398.
  return power + (negative ? -exponent : exponent);
}

}  // namespace

std::size_t NumberLength(std::string_view text) {
  std::size_t pos = (!text.empty() && text[0] == '-') ? 1 : 0;
  if (pos >= text.size() || !IsDigit(text[pos])) return 0;
  // A leading zero ends the integer part, so 012 has length 1 and the caller meets the rest.
  pos = text[pos] == '0' ? pos + 1 : SkipDigits(text, pos);
  if (pos < text.size() && text[pos] == '.') {
    std::size_t fractionEnd = SkipDigits(text, pos + 1);
    if (fractionEnd == pos + 1) return 0;
    pos = fractionEnd;
  }
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    ++pos;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
    std::size_t exponentEnd = SkipDigits(text, pos);
    if (exponentEnd == pos) return 0;
    pos = exponentEnd;
  }
  return pos;
}

std::optional<std::int64_t> ReadWholeNumber(std::string_view text) {
  return ReadInteger<std::int64_t>(text);
}

std::optional<std::uint64_t> ReadUnsignedNumber(std::string_view text) {
  return ReadInteger<std::uint64_t>(text);
}

std::optional<double> ReadFiniteNumber(std::string_view text) {
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (end != text.data() + text.size()) return std::nullopt;
  // from_chars leaves `value` untouched on a range error, so the result is chosen here: 1e-400
  // becomes zero, while 1e400 falls through to nothing.
  if (error == std::errc::result_out_of_range && LeadingDigitPower(text) < 0) {
    return text.front() == '-' ? -0.0 : 0.0;
  }
  if (error != std::errc{} || !std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace json
