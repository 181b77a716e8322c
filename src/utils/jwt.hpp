#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace utils {

// The secret that signs and verifies access tokens; set once at start-up.
extern std::string JWTSecret;

// An access token for userId, signed with HS256 and valid for 24 hours from now (whole
// seconds); nothing when the secret is empty.
std::optional<std::string> GenerateJWT(std::uint64_t userId, std::string_view secret,
                                       std::chrono::system_clock::time_point now);

// The same, signed with JWTSecret at the current time.
std::optional<std::string> GenerateJWT(std::uint64_t userId);

}  // namespace utils
