#include "limits/failure_purge.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "limits/auth_limits.hpp"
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
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::chrono::steady_clock::duration wait = kFirstPurge;
  while (!draining) {
    timer.expires_after(wait);
    boost::system::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    if (draining) co_return;
    co_await PurgeOnce(pool, draining);
    wait = kPurgeInterval;
  }
}

}  // namespace limits
