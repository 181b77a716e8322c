#include "limits/failure_purge.hpp"

#include "limits/auth_limits.hpp"
#include "runtime/periodic.hpp"
#include "store/login_failures.hpp"

namespace limits {
namespace asio = boost::asio;
namespace {

constexpr std::chrono::seconds kFirstPurge{2};
constexpr std::chrono::minutes kPurgeInterval{10};
constexpr std::int64_t kBatch = 1000;

// One pass: batches until one comes back short. A failure ends the pass; the
// store log has it, and the next pass tries again.
asio::awaitable<void> PurgeOnce(store::Pool& pool, const std::atomic<bool>& draining) {
  while (!draining) {
    const store::Expected<std::int64_t> purged =
        co_await store::PurgeLoginFailures(pool, kLoginFailureWindow, kBatch);
    if (!purged || *purged < kBatch) co_return;
  }
}

}  // namespace

asio::awaitable<void> PurgeClosedFailureWindows(store::Pool& pool,
                                                const std::atomic<bool>& draining) {
  const auto pass = [&pool, &draining] { return PurgeOnce(pool, draining); };
  co_await runtime::Periodically(kFirstPurge, kPurgeInterval, draining, pass);
}

}  // namespace limits
