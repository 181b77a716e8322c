/*
 * Hands runtime::PurgeInBatches the step that deletes one batch of closed windows, with its
 * timings and the flag that ends it.
 */
#include "limits/failure_purge.hpp"

#include "limits/auth_limits.hpp"
#include "limits/login_failures.hpp"
#include "runtime/periodic.hpp"

namespace limits {
namespace asio = boost::asio;
namespace {

constexpr std::chrono::seconds kFirstPurge{2};
constexpr std::chrono::minutes kPurgeInterval{10};
constexpr std::int64_t kBatch = 1000;

}  // namespace

asio::awaitable<void> PurgeClosedFailureWindows(store::Pool& pool,
                                                const std::atomic<bool>& draining) {
  // Holds `pool` by reference and lives in this coroutine's frame, so the pool must outlive the
  // whole purge.
  const auto batchOfRows = [&pool] {
    return PurgeLoginFailures(pool, kLoginFailureWindow, kBatch);
  };
  co_await runtime::PurgeInBatches(kFirstPurge, kPurgeInterval, kBatch, draining, batchOfRows);
}

}  // namespace limits
