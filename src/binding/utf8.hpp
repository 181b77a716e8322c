#pragma once

#include <string>
#include <string_view>

namespace binding {

bool IsValidUtf8(std::string_view text);

// text with every byte that is not part of a valid UTF-8 sequence replaced by U+FFFD, one
// replacement per byte; the database stores only valid UTF-8.
std::string ToValidUtf8(std::string_view text);

}  // namespace binding
