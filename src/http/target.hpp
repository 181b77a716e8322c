#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace http {

struct Target {
  std::string path;      // percent-escapes decoded
  std::string rawQuery;  // as sent, without the "?"
};

// Splits a request target into its decoded path and raw query. An
// absolute-form target ("http://host/path?query") gives its path and query;
// the host in it is not checked. nullopt when the target is in no form an
// origin server serves, or its path holds a malformed percent-escape.
std::optional<Target> ParseTarget(std::string_view target);

}  // namespace http
