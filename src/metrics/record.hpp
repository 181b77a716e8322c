#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "metrics/enabled.hpp"
#include "metrics/loop_metrics.hpp"

namespace metrics {

// Fixed route labels for requests that matched no route.
inline constexpr std::string_view kUnmatchedRoute = "unmatched";
inline constexpr std::string_view kRedirectRoute = "redirect";

using Elapsed = std::chrono::steady_clock::duration;

namespace detail {
void CountRequest(LoopMetrics& counters, std::string_view method, std::string_view route,
                  int status, Elapsed elapsed);
void CountStatement(LoopMetrics& counters, std::string_view sql, StatementOutcome outcome,
                    Elapsed elapsed);
}  // namespace detail

// Counts one answered request in its loop's counters (none: not counted);
// route is a registered pattern that outlives the process's loops, or one of
// the fixed labels above.
inline void CountRequest(LoopMetrics* counters, std::string_view method, std::string_view route,
                         int status, Elapsed elapsed) {
  if constexpr (kEnabled) {
    if (counters != nullptr) detail::CountRequest(*counters, method, route, status, elapsed);
  }
}

// Counts one statement that reached (or tried to reach) the database.
inline void CountStatement(LoopMetrics* counters, std::string_view sql, StatementOutcome outcome,
                           Elapsed elapsed) {
  if constexpr (kEnabled) {
    if (counters != nullptr) detail::CountStatement(*counters, sql, outcome, elapsed);
  }
}

// Counts a request whose Idempotency-Key had been seen before.
inline void CountKeyedRepeat(LoopMetrics* counters, KeyedRepeat repeat) {
  if constexpr (kEnabled) {
    if (counters != nullptr) ++counters->keyedRepeats[static_cast<std::size_t>(repeat)];
  }
}

// Counts a catalogue read by where it went.
inline void CountCatalogueRead(LoopMetrics* counters, ReadTarget target) {
  if constexpr (kEnabled) {
    if (counters != nullptr) ++counters->catalogueReads[static_cast<std::size_t>(target)];
  }
}

// Counts `count` holds made, confirmed, expired or cancelled.
inline void CountHolds(LoopMetrics* counters, HoldEvent event, std::uint64_t count = 1) {
  if constexpr (kEnabled) {
    if (counters != nullptr) counters->holdEvents[static_cast<std::size_t>(event)] += count;
  }
}

// The label forms, exposed for the exposition and tests.
std::string_view MethodLabel(std::string_view method);
StatementKind KindOf(std::string_view sql);
std::string_view KindLabel(StatementKind kind);
std::string_view OutcomeLabel(StatementOutcome outcome);

}  // namespace metrics
