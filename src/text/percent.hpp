#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace text {

// The text with its percent-escapes decoded, and '+' read as a space when
// `plusIsSpace` (as form-encoded queries write it); nothing when an escape is
// malformed.
std::optional<std::string> DecodePercent(std::string_view text, bool plusIsSpace = false);

// Appends the text with every byte for which `escaped` holds written as %XX.
void AppendPercentEscaped(std::string& out, std::string_view text, bool (*escaped)(unsigned char));

}  // namespace text
