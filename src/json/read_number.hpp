#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

// Reading JSON number text, for request bodies and tokens alike. Each takes the text of a valid
// JSON number.
namespace json {

// Length of the JSON number at the start of text, or 0 when text does not start with a
// complete one (a lone "-", "1.", "1e+").
std::size_t NumberLength(std::string_view text);

// Only a number written without fraction or exponent, and within range.
std::optional<std::int64_t> ReadWholeNumber(std::string_view text);
std::optional<std::uint64_t> ReadUnsignedNumber(std::string_view text);

// Any number whose value a double can hold; one too small for a double reads as zero.
std::optional<double> ReadFiniteNumber(std::string_view text);

}  // namespace json
