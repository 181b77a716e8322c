#pragma once

#include <stdexcept>
#include <string>

namespace json {

// A value that JSON text cannot represent (a NaN or infinite number, a timestamp outside the
// years 0 to 9999). Output written before the throw is incomplete and must be discarded.
class EncodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Appends the shortest decimal text that reads back as `v`: plain for 0 and for magnitudes from
// 1e-6 up to below 1e21 (100, 0.1, -0), else with an exponent (1e+21, 1.5e-7).
// Throws EncodeError for NaN and infinities.
void AppendNumber(std::string& out, double v);

// Appends the shortest round-trip digits of `v` without ever using an exponent
// (1e21 as 1000000000000000000000, 1e-7 as 0.0000001). NaN and infinities are written as
// NaN, Infinity and -Infinity, since this text only goes to logs.
void AppendPlainDecimal(std::string& out, double v);

}  // namespace json
