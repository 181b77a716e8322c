/*
 * Limits calls per key by comparing one stored instant per bucket with the clock. Take reads the
 * clock, locks, and has Find bring the key's bucket to the front of the list, creating it if
 * needed. List and map change together under the mutex; the map's iterators stay valid because
 * splicing a std::list moves no elements.
 */
#include "limits/rate_buckets.hpp"

#include <algorithm>
#include <stdexcept>

namespace limits {
namespace {

std::chrono::seconds WholeSecondsUp(std::chrono::nanoseconds wait) {
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(wait);
  return std::max(seconds, std::chrono::seconds(1));
}

}  // namespace

// At 60 a minute with a burst of 5, a token is 1 s and the tolerance 4 s: of six calls at one
// instant the fifth passes at 4 s ahead, and the sixth, at 5 s, is told to wait 1 s.
RateBuckets::RateBuckets(Rate rate, std::size_t capacity, SteadyClock clock)
    : perToken_(rate.perMinute == 0 ? Nanos(0) : Nanos(std::chrono::minutes(1)) / rate.perMinute),
      burstTolerance_(perToken_ * (rate.burst == 0 ? 0 : rate.burst - 1)),
      capacity_(capacity),
      clock_(std::move(clock)) {
  // The initializers run before this check, so they guard against dividing by zero themselves.
  if (rate.perMinute == 0 || rate.burst == 0 || capacity == 0) {
    throw std::invalid_argument("a rate bucket needs a rate, a burst and room for one bucket");
  }
}

RateBuckets::Recency::iterator RateBuckets::Find(const std::string& key, Instant now) {
  if (const auto found = byKey_.find(key); found != byKey_.end()) {
    recent_.splice(recent_.begin(), recent_, found->second);
    return found->second;
  }
  if (byKey_.size() >= capacity_) {
    // The map entry goes first, as its key is read from the element that pop_back destroys.
    byKey_.erase(recent_.back().key);
    recent_.pop_back();
  }
  recent_.push_front(Bucket{key, now});
  byKey_.emplace(key, recent_.begin());
  return recent_.begin();
}

std::optional<std::chrono::seconds> RateBuckets::Take(const std::string& key) {
  const Instant now = clock_();
  const std::scoped_lock lock(mutex_);
  Bucket& bucket = *Find(key, now);
  const Instant fullAt = std::max(bucket.fullAt, now);
  // Taking a token moves fullAt a token's time on; past the tolerance the
  // bucket is empty.
  const Nanos ahead = fullAt - now;
  if (ahead > burstTolerance_) return WholeSecondsUp(ahead - burstTolerance_);
  bucket.fullAt = fullAt + perToken_;
  return std::nullopt;
}

std::size_t RateBuckets::Size() const {
  const std::scoped_lock lock(mutex_);
  return byKey_.size();
}

}  // namespace limits
