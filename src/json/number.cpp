/*
 * Turns doubles into decimal text in two steps: std::to_chars yields the shortest digits and their
 * power of ten, then a layout function places the point or the exponent. AppendNumber picks the
 * layout by magnitude and rejects non-finite values, while AppendPlainDecimal keeps to the fixed
 * layout and spells those values out. The digit step and both layouts expect a finite value.
 */
#include "json/number.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace json {
namespace {

// The shortest round-trip decimal of a finite double as d.ddd × 10^exponent.
struct Decimal {
  bool negative = false;
  char digits[24] = {};  // significant digits, no point
  int count = 0;
  int exponent = 0;  // power of ten of the first digit
};

// 1234.5 is first written as 1.2345e+03, which gives digits 12345, count 5 and exponent 3.
Decimal ShortestDecimal(double v) {
  char text[40];
  auto result = std::to_chars(text, text + sizeof text, v, std::chars_format::scientific);
  std::string_view scientific(text, static_cast<std::size_t>(result.ptr - text));
  Decimal decimal;
  std::size_t pos = 0;
  if (scientific[pos] == '-') {
    decimal.negative = true;
    ++pos;
  }
  for (; scientific[pos] != 'e'; ++pos) {
    if (scientific[pos] != '.') decimal.digits[decimal.count++] = scientific[pos];
  }
  std::string_view exponent = scientific.substr(pos + 1);
  // from_chars takes a minus sign but no plus, so the plus has to go first.
  if (exponent.front() == '+') exponent.remove_prefix(1);
  std::from_chars(exponent.data(), exponent.data() + exponent.size(), decimal.exponent);
  return decimal;
}

void AppendZeros(std::string& out, int count) {
  if (count > 0) out.append(static_cast<std::size_t>(count), '0');
}

void AppendFixed(std::string& out, const Decimal& d) {
  if (d.negative) out += '-';
  std::string_view digits(d.digits, static_cast<std::size_t>(d.count));
  if (d.exponent < 0) {
    out += "0.";
    // 0.00012 has digits 12 and exponent -4, so three zeros follow the point.
    AppendZeros(out, -d.exponent - 1);
    out += digits;
  } else if (d.exponent >= d.count - 1) {
    out += digits;
    // 1200 has digits 12 and exponent 3, so two zeros fill the places up to the units.
    AppendZeros(out, d.exponent - (d.count - 1));
  } else {
    int integerCount = d.exponent + 1;
    auto integerDigits = static_cast<std::size_t>(integerCount);
    out += digits.substr(0, integerDigits);
    out += '.';
    out += digits.substr(integerDigits);
  }
}

void AppendExponential(std::string& out, const Decimal& d) {
  if (d.negative) out += '-';
  out += d.digits[0];
  if (d.count > 1) {
    out += '.';
    out.append(d.digits + 1, static_cast<std::size_t>(d.count - 1));
  }
  out += d.exponent < 0 ? "e-" : "e+";
  char text[8];
  auto result = std::to_chars(text, text + sizeof text, std::abs(d.exponent));
  out.append(text, result.ptr);
}

}  // namespace

void AppendNumber(std::string& out, double v) {
  // Thrown before this call appends anything.
  if (!std::isfinite(v)) throw EncodeError("JSON cannot represent NaN or an infinite number");
  Decimal decimal = ShortestDecimal(v);
  // The exponent alone decides: 1e20 is written out in full, 1e21 is not.
  bool plain = v == 0 || (decimal.exponent >= -6 && decimal.exponent < 21);
  if (plain) {
    AppendFixed(out, decimal);
  } else {
    AppendExponential(out, decimal);
  }
}

void AppendPlainDecimal(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v < 0 ? "-Infinity" : "Infinity";
  } else {
    AppendFixed(out, ShortestDecimal(v));
  }
}

}  // namespace json
