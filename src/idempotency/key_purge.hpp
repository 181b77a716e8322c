#pragma once

#include <utility>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "store/pool.hpp"
#include "wallclock/timestamp.hpp"

namespace idempotency {

// Deletes the Idempotency-Keys kept longer than `lifetime`, on `pool`'s loop,
// shortly after it starts and then every few minutes, until `draining` is
// set. Keys go in batches, each a statement of its own, so requests find the
// table free between them; several instances can purge the same table at
// once, each passing over the rows another is deleting. A key past its
// lifetime counts as new whether or not it has gone yet.
boost::asio::awaitable<void> PurgeExpiredKeys(store::Pool& pool, std::chrono::hours lifetime,
                                              const std::atomic<bool>& draining);

}  // namespace idempotency
