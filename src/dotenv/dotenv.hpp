#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dotenv {

// Key/value pairs in order of first appearance; a key seen twice keeps its position and takes its
// last value.
using Entries = std::vector<std::pair<std::string, std::string>>;

// Parses the whole text of a .env file; std::nullopt when the text is invalid.
std::optional<Entries> Parse(std::string_view text);

// Reads the file whole and parses it. When it cannot be read or does not parse, returns false and
// applies nothing. Otherwise sets every key whose name is not already in the process environment
// (a name present with an empty value counts as present) and returns true; a key the environment
// refuses is skipped.
bool Load(const std::string& path = ".env");

}  // namespace dotenv
