#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The process's signing secret, kept in utils:: where its callers know it.
namespace utils {

// The secret that signs and verifies access tokens; set once at start-up.
extern std::string JWTSecret;

// token::GenerateJWT signed with JWTSecret at the current time.
std::optional<std::string> GenerateJWT(std::uint64_t userId);

}  // namespace utils
