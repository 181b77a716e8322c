#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Access tokens as the service issues them, and the secret that signs them.
namespace utils {

// The secret that signs and verifies access tokens, set once at start-up by
// config::ConnectDatabase; main hands it to the event loops, whose requests
// find it in their services (runtime::LoopServices).
extern std::string JWTSecret;

// An access token for userId, signed with HS256 and valid for 24 hours from now (whole
// seconds); nothing when the secret is empty.
std::optional<std::string> GenerateJWT(std::uint64_t userId, std::string_view secret,
                                       std::chrono::system_clock::time_point now);

}  // namespace utils
