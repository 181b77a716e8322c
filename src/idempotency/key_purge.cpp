#include "idempotency/key_purge.hpp"

#include "runtime/periodic.hpp"
#include "store/idempotency_keys.hpp"

namespace idempotency {
namespace asio = boost::asio;
namespace {

// Soon enough after a start that a restart clears a backlog at once, late
// enough to stay out of the start's own work.
constexpr std::chrono::seconds kFirstPurge{1};
constexpr std::chrono::minutes kPurgeInterval{10};
constexpr std::int64_t kBatch = 1000;

// One pass: batches until one comes back short. A failure ends the pass; the
// store log has it, and the next pass tries again.
asio::awaitable<void> PurgeOnce(store::Pool& pool, std::chrono::hours lifetime,
                                const std::atomic<bool>& draining) {
  const wallclock::Timestamp cutoff = ExpiryCutoff(wallclock::Timestamp::Now(), lifetime);
  while (!draining) {
    const store::Expected<std::int64_t> purged = co_await store::PurgeKeys(pool, cutoff, kBatch);
    if (!purged || *purged < kBatch) co_return;
  }
}

}  // namespace

wallclock::Timestamp ExpiryCutoff(const wallclock::Timestamp& now, std::chrono::hours lifetime) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(lifetime).count();
  return wallclock::Timestamp::Local(now.seconds - seconds, now.nanos);
}

asio::awaitable<void> PurgeExpiredKeys(store::Pool& pool, std::chrono::hours lifetime,
                                       const std::atomic<bool>& draining) {
  const auto pass = [&pool, lifetime, &draining] { return PurgeOnce(pool, lifetime, draining); };
  co_await runtime::Periodically(kFirstPurge, kPurgeInterval, draining, pass);
}

}  // namespace idempotency
