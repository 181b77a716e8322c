#include "token/shared_secret.hpp"

#include <chrono>

#include "token/issue.hpp"

namespace utils {

std::string JWTSecret;

std::optional<std::string> GenerateJWT(std::uint64_t userId) {
  return token::GenerateJWT(userId, JWTSecret, std::chrono::system_clock::now());
}

}  // namespace utils
