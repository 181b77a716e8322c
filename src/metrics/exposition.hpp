#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "metrics/loop_metrics.hpp"
#include "metrics/process.hpp"

namespace metrics {

// Point-in-time figures read at scrape time, summed over the loops.
struct Gauges {
  std::uint64_t poolInUse = 0;
  std::uint64_t poolIdle = 0;
  std::uint64_t poolWaiting = 0;
  std::uint64_t bcryptPending = 0;
};

// Adds one loop's counters into a total.
void Merge(LoopMetrics& total, const LoopMetrics& loop);

// The Prometheus text exposition format (version 0.0.4), series sorted so
// that two scrapes list them in the same order.
std::string Exposition(const LoopMetrics& totals, const Gauges& gauges,
                       const std::optional<ProcessStats>& process);

inline constexpr std::string_view kContentType = "text/plain; version=0.0.4";

}  // namespace metrics
