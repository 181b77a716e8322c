#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "token/json_object.hpp"

// What a verified token says, and the checks on its time limits and its user.
namespace token {

using Claims = JsonObject;

// False when "exp" or "nbf" is there but not a number, or when a non-zero one puts now outside
// [floor(nbf), floor(exp)) in whole seconds since the epoch. No leeway either side.
bool IsCurrent(const Claims& claims, std::chrono::system_clock::time_point now);

// "user_id" truncated toward zero; nothing when it is missing, null, not a number, negative,
// or 2^64 and beyond.
std::optional<std::uint64_t> UserIdOf(const Claims& claims);

}  // namespace token
