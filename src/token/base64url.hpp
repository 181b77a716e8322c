#pragma once

#include <optional>
#include <string>
#include <string_view>

// The URL-safe base64 alphabet ("-" and "_" for "+" and "/"), always without "=" padding, as
// every segment of an access token is written.
namespace token {

std::string EncodeBase64Url(std::string_view bytes);

// Nothing when text holds a character outside the alphabet ("=" included) or its length leaves
// a single character in the last group of four. The unused low bits of the last character are
// not looked at, so several spellings decode to the same bytes.
std::optional<std::string> DecodeBase64Url(std::string_view text);

}  // namespace token
