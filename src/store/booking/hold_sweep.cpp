#include "store/booking/hold_sweep.hpp"

#include <chrono>
#include <cstdint>

#include "metrics/record.hpp"
#include "runtime/periodic.hpp"
#include "store/booking/hold_expiry.hpp"

namespace store {
namespace {

// Twice a second, so that no hold outlives its time by more than a second
// even when a pass takes a while.
constexpr std::chrono::milliseconds kSweepInterval{500};
constexpr std::int64_t kBatch = 1000;

}  // namespace

boost::asio::awaitable<void> SweepExpiredHolds(Pool& pool, metrics::LoopMetrics& counters,
                                               const std::atomic<bool>& draining) {
  const auto batchOfHolds =
      [&pool, &counters]() -> boost::asio::awaitable<failure::Expected<std::int64_t>> {
    failure::Expected<std::int64_t> expired = co_await SweepBatch(pool, kBatch);
    if (expired) metrics::CountHolds(&counters, metrics::HoldEvent::Expired, *expired);
    co_return expired;
  };
  co_await runtime::PurgeInBatches(kSweepInterval, kSweepInterval, kBatch, draining, batchOfHolds);
}

}  // namespace store
