#pragma once

#include <string>
#include <string_view>

namespace text {

// The text with every control character (C0, DEL, C1) and every byte outside
// valid UTF-8 written as a visible escape (\r, \n, \t, \xNN, \u0085), so that
// text from a client cannot break a log line or colour the terminal.
std::string EscapeControls(std::string_view text);

}  // namespace text
