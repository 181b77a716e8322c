#pragma once

#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <vector>

#include "metrics/loop_metrics.hpp"

namespace metrics {

// Makes `counters` the calling thread's event loop's own; called once on each
// loop's thread before it serves, by the owner of the counters, which keeps
// them until after DetachLoop. Threads without counters count nothing.
void AttachLoop(boost::asio::any_io_executor executor, LoopMetrics& counters);
// Stops counting on the calling thread and takes its loop out of scrapes.
void DetachLoop();

// The calling loop's counters, or nullptr off the event loops.
LoopMetrics* Local();

struct RegisteredLoop {
  boost::asio::any_io_executor executor;
  LoopMetrics* metrics;
};
// Every attached loop, to visit on its own thread when scraping.
std::vector<RegisteredLoop> Loops();

}  // namespace metrics
