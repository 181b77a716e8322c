/*
 * Issues access tokens as three base64url segments joined by dots: a fixed header, the claims, and
 * an HMAC signature over the first two exactly as they are sent.
 */
#include "utils/jwt.hpp"

#include <fmt/format.h>

#include "token/base64url.hpp"
#include "token/hmac.hpp"

namespace utils {
namespace {

constexpr std::string_view kHeader = R"({"alg":"HS256","typ":"JWT"})";
constexpr std::chrono::seconds kLifetime = std::chrono::hours(24);

}  // namespace

std::string JWTSecret;

std::optional<std::string> GenerateJWT(std::uint64_t userId, std::string_view secret,
                                       std::chrono::system_clock::time_point now) {
  if (secret.empty()) return std::nullopt;
  // Flooring first keeps exp a whole number of seconds: at 1000.9 the token carries 1000 + 86400 =
  // 87400.
  const auto expires = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()) + kLifetime;
  const std::string claims = fmt::format(R"({{"exp":{},"user_id":{}}})", expires.count(), userId);
  const std::string signingInput =
      token::EncodeBase64Url(kHeader) + "." + token::EncodeBase64Url(claims);
  const std::optional<std::string> signature =
      token::Sign(token::Algorithm::kHS256, secret, signingInput);
  if (!signature) return std::nullopt;
  return signingInput + "." + token::EncodeBase64Url(*signature);
}

}  // namespace utils
