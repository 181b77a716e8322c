#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "token/claims.hpp"

namespace token {

// The claims of token when it is three base64url segments, its header names an HMAC algorithm
// whose signature with secret over the first two segments matches the third, and its time
// limits admit now; otherwise nothing. An empty secret admits no token.
std::optional<Claims> VerifyToken(std::string_view token, std::string_view secret,
                                  std::chrono::system_clock::time_point now);

}  // namespace token
