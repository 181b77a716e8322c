#pragma once

#include "router/context.hpp"

namespace ops {

// GET /metrics: the counters of every event loop, summed, with the pool and
// process gauges, in the Prometheus text format.
router::Task Metrics(router::Context& ctx);

}  // namespace ops
