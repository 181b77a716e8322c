#pragma once

#include <utility>

#include <atomic>
#include <boost/asio/awaitable.hpp>

#include "metrics/loop_metrics.hpp"
#include "store/pool.hpp"

namespace store {

// Expires the holds past their time on `pool`'s loop, twice a second until
// `draining` is set, in batches (see SweepBatch) until one comes back short,
// and counts them in `counters`. Every instance sweeps; they share the work
// rather than wait for each other. A failed batch ends the pass (the store
// log has it) and the next pass tries again. Correctness does not rest on
// it: reads show an overdue hold as expired, and a booking that finds its
// flight full expires that flight's overdue holds itself.
boost::asio::awaitable<void> SweepExpiredHolds(Pool& pool, metrics::LoopMetrics& counters,
                                               const std::atomic<bool>& draining);

}  // namespace store
