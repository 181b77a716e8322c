#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace json {

// RapidJSON stops with an error on two things JSON allows: numbers beyond the range of a
// double and UTF-16 surrogate escapes without their other half. This returns a copy of body
// in which such numbers are cut to their first digit (the rest turned into spaces) and lone
// surrogate escapes read \uFFFD, or nothing when body has neither. The copy has body's length
// and differs from it nowhere RapidJSON could report an error, so offsets into it are offsets
// into body; number text is read back from body.
std::optional<std::string> ReaderSafeCopy(std::string_view body);

}  // namespace json
