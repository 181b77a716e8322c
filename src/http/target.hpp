#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace http {

struct Target {
  std::string path;      // percent-escapes decoded
  std::string rawQuery;  // as sent, without the "?"
};

// Splits a request target into its decoded path and raw query; nullopt when
// the path holds a malformed percent-escape.
std::optional<Target> ParseTarget(std::string_view target);

}  // namespace http
