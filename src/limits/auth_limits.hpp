#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "limits/rate_buckets.hpp"
#include "limits/trusted_proxies.hpp"

// The limits on sign-up and login. Both are off unless an operator sets them.
namespace limits {

// Bounds the process's memory for rate buckets: about a hundred bytes each.
inline constexpr std::size_t kMaxRateBuckets = 100'000;
// Failed logins per e-mail address are counted in fixed windows of this length.
inline constexpr std::chrono::minutes kLoginFailureWindow{15};

struct AuthLimitSettings {
  // AUTH_RATE_PER_MINUTE and AUTH_RATE_BURST; either at 0 turns the rate off.
  Rate rate;
  // LOGIN_FAILURES_PER_EMAIL: failures within kLoginFailureWindow; 0 is off.
  std::uint32_t failuresPerEmail = 0;
  // TRUSTED_PROXIES: whose X-Forwarded-For names the client.
  TrustedProxies trustedProxies;
};

// What the application state makes of the settings, shared by its loops.
class AuthLimits {
 public:
  AuthLimits(const AuthLimitSettings& settings, SteadyClock clock);

  // Takes a token from the bucket of the request's client (see
  // LimitedClient): none when there was one or the rate is off, otherwise
  // how long the client should wait.
  std::optional<std::chrono::seconds> TakeFor(std::string_view peer,
                                              const std::vector<std::string_view>& forwardedFor);

  // Failures an e-mail address may have within a window before its logins
  // are refused; 0 when not counted.
  std::uint32_t FailuresPerEmail() const { return failuresPerEmail_; }

 private:
  TrustedProxies proxies_;
  std::unique_ptr<RateBuckets> buckets_;  // none when off
  std::uint32_t failuresPerEmail_;
};

}  // namespace limits
