#pragma once

#include <string>
#include <string_view>

// The one escaper for text that goes into logs: a client's bytes must not be able to forge
// extra lines or send escape codes to the terminal that shows them.
namespace text {

// The text with every control character (C0, DEL, C1) and every byte outside
// valid UTF-8 written as a visible escape (\r, \n, \t, \xNN, \u0085); all else,
// quotes and backslashes included, kept as it is.
std::string EscapeControls(std::string_view text);

// The text as a double-quoted literal: quotes, backslashes, control characters, invalid UTF-8
// and every code point that is not printable escaped (\", \\, \a, \xNN, \u2028, \U000e0001).
std::string QuoteLiteral(std::string_view text);
// The same literal appended to `out`, for a line built in a buffer that is kept.
void AppendQuotedLiteral(std::string& out, std::string_view text);

}  // namespace text
