/*
 * Turns run-mode text into a Mode by exact, case-sensitive comparison, so "Release" yields no
 * value.
 */
#include "config/mode.hpp"

#include <string_view>

namespace config {

std::optional<Mode> ParseMode(const char* value) {
  const std::string_view name = value == nullptr ? "" : value;
  if (name.empty() || name == "debug") return Mode::Debug;
  if (name == "release") return Mode::Release;
  if (name == "test") return Mode::Test;
  return std::nullopt;
}

}  // namespace config
