#pragma once

#include <utility>

#include <atomic>
#include <boost/asio/awaitable.hpp>

#include "store/pool.hpp"

namespace limits {

// Deletes the failed-login rows whose window has closed, on `pool`'s loop,
// shortly after it starts and then every few minutes, until `draining` is
// set; batches of their own statements, as the Idempotency-Key purge, so that
// instances on one database share the work. The table so holds about one row
// per address that failed a login in the last window and a purge interval.
boost::asio::awaitable<void> PurgeClosedFailureWindows(store::Pool& pool,
                                                       const std::atomic<bool>& draining);

}  // namespace limits
