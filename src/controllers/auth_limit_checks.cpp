/*
 * Applies the loop's optional auth limits for the sign-up and login handlers: one check spends a
 * request token and answers 429 itself, the other builds the failure counter for an email.
 */
#include "controllers/auth_limit_checks.hpp"

#include <optional>
#include <vector>

#include "controllers/answers.hpp"
#include "limits/auth_limits.hpp"

namespace controllers {

bool RefusedOverRate(router::Context& ctx) {
  limits::AuthLimits* const authLimits = ctx.Services().features.authLimits;
  if (authLimits == nullptr) return false;
  std::vector<std::string_view> forwardedFor;
  // The header may occur more than once, so the value of each field is gathered.
  const auto [first, end] = ctx.Req().equal_range("X-Forwarded-For");
  for (auto field = first; field != end; ++field) forwardedFor.push_back(field->value());
  const std::optional<std::chrono::seconds> wait =
      authLimits->TakeFor(ctx.PeerAddress(), forwardedFor);
  if (!wait) return false;
  TooManyRequests(ctx, *wait);
  return true;
}

limits::EmailFailures FailuresOf(const router::Context& ctx, std::string_view email) {
  const runtime::LoopServices& services = ctx.Services();
  const limits::AuthLimits* const authLimits = services.features.authLimits;
  // Without limits the counter is still built, with a limit of 0, so callers need no null check.
  const std::uint32_t limit = authLimits == nullptr ? 0 : authLimits->FailuresPerEmail();
  return limits::EmailFailures(services.DB(), limit, email);
}

}  // namespace controllers
