#include "ops/metrics_route.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/state.hpp"
#include "metrics/exposition.hpp"
#include "metrics/registry.hpp"
#include "store/database.hpp"

namespace ops {
namespace asio = boost::asio;
namespace {

struct LoopSample {
  metrics::LoopMetrics counters;
  metrics::Gauges pool;
};

// Runs on the sampled loop's own thread: the only one that writes what it copies.
LoopSample SampleHere(const metrics::LoopMetrics& counters) {
  const store::Pool& pool = store::LocalPool();
  const std::size_t idle = pool.IdleCount();
  return LoopSample{
      .counters = counters,
      .pool = {.poolInUse = pool.OpenCount() - idle,
               .poolIdle = idle,
               .poolWaiting = pool.WaitingCount()},
  };
}

asio::awaitable<metrics::Gauges> SumLoops(metrics::LoopMetrics& totals) {
  metrics::Gauges gauges;
  for (const metrics::RegisteredLoop& loop : metrics::Loops()) {
    auto sample = [counters = loop.metrics]() -> asio::awaitable<LoopSample> {
      co_return SampleHere(*counters);
    };
    const LoopSample taken = co_await asio::co_spawn(loop.executor, sample, asio::use_awaitable);
    metrics::Merge(totals, taken.counters);
    gauges.poolInUse += taken.pool.poolInUse;
    gauges.poolIdle += taken.pool.poolIdle;
    gauges.poolWaiting += taken.pool.poolWaiting;
  }
  co_return gauges;
}

}  // namespace

router::Task Metrics(router::Context& ctx) {
  metrics::LoopMetrics totals;
  metrics::Gauges gauges = co_await SumLoops(totals);
  gauges.bcryptPending = app::Cpu().Pending();
  ctx.SetStatus(200);
  ctx.SetHeader("Content-Type", std::string(metrics::kContentType));
  ctx.WriteBody(metrics::Exposition(totals, gauges, metrics::ReadProcessStats()));
}

}  // namespace ops
