#include "idempotency/key_purge.hpp"

#include "idempotency/kept_keys.hpp"
#include "idempotency/key_lifetime.hpp"
#include "runtime/periodic.hpp"

namespace idempotency {
namespace asio = boost::asio;
namespace {

// Soon enough after a start that a restart clears a backlog at once, late
// enough to stay out of the start's own work.
constexpr std::chrono::seconds kFirstPurge{1};
constexpr std::chrono::minutes kPurgeInterval{10};
constexpr std::int64_t kBatch = 1000;

}  // namespace

asio::awaitable<void> PurgeExpiredKeys(store::Pool& pool, std::chrono::hours lifetime,
                                       const std::atomic<bool>& draining) {
  const auto batchOfKeys = [&pool, lifetime] {
    return PurgeKeys(pool, ExpiryCutoff(wallclock::Timestamp::Now(), lifetime), kBatch);
  };
  co_await runtime::PurgeInBatches(kFirstPurge, kPurgeInterval, kBatch, draining, batchOfKeys);
}

}  // namespace idempotency
