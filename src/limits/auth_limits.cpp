#include "limits/auth_limits.hpp"

#include "limits/forwarded_client.hpp"

namespace limits {

AuthLimits::AuthLimits(const AuthLimitSettings& settings, SteadyClock clock)
    : proxies_(settings.trustedProxies), failuresPerEmail_(settings.failuresPerEmail) {
  if (settings.rate.perMinute > 0 && settings.rate.burst > 0) {
    buckets_ = std::make_unique<RateBuckets>(settings.rate, kMaxRateBuckets, std::move(clock));
  }
}

std::optional<std::chrono::seconds> AuthLimits::TakeFor(
    std::string_view peer, const std::vector<std::string_view>& forwardedFor) {
  if (!buckets_) return std::nullopt;
  const std::optional<Address> client = LimitedClient(proxies_, peer, forwardedFor);
  // A peer that is no IP address (none of TCP's) shares one bucket with its like.
  return buckets_->Take(client ? BucketKey(*client) : std::string());
}

}  // namespace limits
