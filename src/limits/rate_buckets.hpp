#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace limits {

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

struct Rate {
  std::uint32_t perMinute = 0;  // tokens given back each minute
  std::uint32_t burst = 0;      // tokens a bucket holds when full
};

// One token bucket per key, in a table of at most `capacity` buckets, shared
// by every thread that asks (one short lock per Take). Each bucket is kept as
// the instant it will be full again (the "theoretical arrival time" of GCRA),
// which is the same bucket in integer time: nothing to refill, one number.
//
// A key not in the table has a full bucket. At capacity a new key evicts the
// bucket used longest ago: it is the one most refilled, most likely full
// again, so forgetting it costs least. A client can only get a fresh bucket
// by way of eviction after `capacity` other keys were used since its last
// request.
class RateBuckets {
 public:
  RateBuckets(Rate rate, std::size_t capacity, SteadyClock clock);

  // Takes a token from key's bucket: none when there was one, otherwise how
  // long until there is, in whole seconds rounded up, at least one.
  std::optional<std::chrono::seconds> Take(const std::string& key);

  std::size_t Size() const;

 private:
  using Nanos = std::chrono::nanoseconds;
  using Instant = std::chrono::steady_clock::time_point;
  struct Bucket {
    std::string key;
    Instant fullAt;
  };
  using Recency = std::list<Bucket>;  // the most recently used first

  Recency::iterator Find(const std::string& key, Instant now);

  const Nanos perToken_;
  const Nanos burstTolerance_;  // how far fullAt may run ahead of now
  const std::size_t capacity_;
  const SteadyClock clock_;
  mutable std::mutex mutex_;
  Recency recent_;
  std::unordered_map<std::string, Recency::iterator> byKey_;
};

}  // namespace limits
