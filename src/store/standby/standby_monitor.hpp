#pragma once

#include <utility>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "store/pool.hpp"
#include "store/standby/standby.hpp"

namespace store {

inline constexpr std::chrono::seconds kStandbyCheckInterval{1};

// Every second until `draining`: compares the primary's WAL position with
// what the standby has replayed and tells `health` whether the standby may
// take reads: it answers, it is in recovery, and it lags no more than
// `maxLag`. A primary that does not answer leaves the standby as it was last
// seen, so that reads outlive an outage of the primary.
boost::asio::awaitable<void> WatchStandby(Pool& primary, Pool& standby, StandbyHealth& health,
                                          std::chrono::milliseconds maxLag,
                                          const std::atomic<bool>& draining);

}  // namespace store
