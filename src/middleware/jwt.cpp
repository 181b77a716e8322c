/*
 * Lets a request through only after three checks in turn: the bearer prefix, the token itself, and
 * a user id in its claims. Each failure answers 401 with its own text and ends the chain.
 */
#include "middleware/jwt.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "router/context.hpp"
#include "token/verify.hpp"

namespace middleware {
namespace {

// Byte for byte: one capital B and one space; the rest of the value is the token as it stands.
constexpr std::string_view kBearerPrefix = "Bearer ";

// Aborting does not end the calling coroutine, so Guard must co_return right after it.
void Refuse(router::Context& ctx, std::string text) {
  ctx.JSON(401, router::ErrorBody(std::move(text)));
  ctx.Abort();
}

router::Task Guard(router::Context& ctx) {
  const std::string_view credential = ctx.Header("Authorization");
  // The comparison is case-sensitive, so "bearer x" is refused.
  if (!credential.starts_with(kBearerPrefix)) {
    Refuse(ctx, "Authorization header missing or invalid");
    co_return;
  }
  const std::optional<token::Claims> claims =
      token::VerifyToken(credential.substr(kBearerPrefix.size()), ctx.Services().features.JWTSecret,
                         std::chrono::system_clock::now());
  if (!claims) {
    Refuse(ctx, "Invalid or expired token");
    co_return;
  }
  const std::optional<std::uint64_t> userId = token::UserIdOf(*claims);
  if (!userId) {
    Refuse(ctx, "Invalid token claims");
    co_return;
  }
  // Set before Next, because the later handlers read the caller while it runs.
  ctx.SetCaller(*userId);
  co_await ctx.Next();
}

}  // namespace

router::Handler JWTAuthMiddleware() { return {"middleware::JWTAuthMiddleware", Guard}; }

}  // namespace middleware
