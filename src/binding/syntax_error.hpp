#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <rapidjson/error/error.h>

namespace binding {

// The offending byte as written in an error text: 'x', '\'', '\\', '\n', '\x01'.
std::string QuoteByte(unsigned char byte);

// The text for a RapidJSON error at offset in body: "EOF" for a body without a value,
// "unexpected EOF" when body ends inside the value, else e.g.
// "invalid character '}' looking for beginning of value".
std::string SyntaxErrorText(std::string_view body, rapidjson::ParseErrorCode code,
                            std::size_t offset);

}  // namespace binding
