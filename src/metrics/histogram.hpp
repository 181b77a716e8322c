#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace metrics {

// Upper bounds, in seconds, of the latency buckets every histogram shares.
inline constexpr std::array<double, 14> kLatencyBounds = {
    0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

// A latency histogram owned by one event loop. Buckets hold the count of
// their own range only; the exposition makes them cumulative.
struct Histogram {
  std::array<std::uint64_t, kLatencyBounds.size() + 1> buckets{};  // the last is +Inf
  std::uint64_t count = 0;
  double sum = 0;

  void Observe(double seconds) {
    std::size_t i = 0;
    while (i < kLatencyBounds.size() && seconds > kLatencyBounds[i]) ++i;
    ++buckets[i];
    ++count;
    sum += seconds;
  }

  void Add(const Histogram& other) {
    for (std::size_t i = 0; i < buckets.size(); ++i) buckets[i] += other.buckets[i];
    count += other.count;
    sum += other.sum;
  }
};

}  // namespace metrics
