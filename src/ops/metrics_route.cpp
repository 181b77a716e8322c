/*
 * Builds the metrics page from one sample per serving event loop. Each loop copies its own
 * counters and pool figures on its own thread, and the coroutine handling the request adds the
 * copies up. The pending bcrypt count, the process statistics and the webhook counters are read
 * once, after that sum.
 */
#include "ops/metrics_route.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "metrics/exposition.hpp"
#include "runtime/loop_services.hpp"
#include "store/pool.hpp"
#include "webhooks/counters.hpp"
#include "work/cpu_pool.hpp"

namespace ops {
namespace asio = boost::asio;
namespace {

struct LoopSample {
  metrics::LoopMetrics counters;
  metrics::Gauges pool;
};

// Runs on the sampled loop's own thread: the only one that writes what it copies.
LoopSample SampleHere(const runtime::LoopServices& loop) {
  const store::Pool& pool = loop.DB();
  // Idle connections count as open, so those in use are the difference: 10 open with 4 idle gives
  // 6.
  const std::size_t idle = pool.IdleCount();
  return LoopSample{
      .counters = loop.counters != nullptr ? *loop.counters : metrics::LoopMetrics{},
      .pool = {.poolInUse = pool.OpenCount() - idle,
               .poolIdle = idle,
               .poolWaiting = pool.WaitingCount()},
  };
}

asio::awaitable<metrics::Gauges> SumLoops(const runtime::LoopRegistry& loops,
                                          metrics::LoopMetrics& totals) {
  metrics::Gauges gauges;
  for (const runtime::LoopServices* loop : loops.Serving()) {
    auto sample = [loop]() -> asio::awaitable<LoopSample> { co_return SampleHere(*loop); };
    // The copy is made on the sampled loop and merged here after the wait. Loops are asked one
    // after another, so the totals do not describe a single instant.
    const LoopSample taken = co_await asio::co_spawn(loop->executor, sample, asio::use_awaitable);
    metrics::Merge(totals, taken.counters);
    gauges.poolInUse += taken.pool.poolInUse;
    gauges.poolIdle += taken.pool.poolIdle;
    gauges.poolWaiting += taken.pool.poolWaiting;
  }
  co_return gauges;
}

}  // namespace

router::Task Metrics(router::Context& ctx) {
  const runtime::LoopServices& services = ctx.Services();
  metrics::LoopMetrics totals;
  metrics::Gauges gauges;
  // Without a registry the loop figures keep their initial values and the page is still served.
  if (services.loops != nullptr) gauges = co_await SumLoops(*services.loops, totals);
  gauges.bcryptPending = services.Cpu().Pending();
  ctx.SetStatus(200);
  ctx.SetHeader("Content-Type", std::string(metrics::kContentType));
  std::string text = metrics::Exposition(totals, gauges, metrics::ReadProcessStats());
  if (const webhooks::Counters* deliveries = services.features.webhooks) {
    text += webhooks::Exposition(*deliveries);
  }
  ctx.WriteBody(std::move(text));
}

}  // namespace ops
