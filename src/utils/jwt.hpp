#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace utils {

// An access token for userId, signed with HS256 and valid for 24 hours from now (whole
// seconds); nothing when the secret is empty.
std::optional<std::string> GenerateJWT(std::uint64_t userId, std::string_view secret,
                                       std::chrono::system_clock::time_point now);

}  // namespace utils
