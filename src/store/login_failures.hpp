#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <source_location>
#include <string>

#include "models/login_failure.hpp"
#include "store/error.hpp"
#include "store/pool.hpp"

// Failed logins per e-mail address (models::LoginFailure), in fixed windows
// of `window` timed by the database's clock, so that every instance on it
// agrees when a window began and ends.
namespace store {

struct RecentFailures {
  std::int64_t count = 0;
  std::chrono::seconds untilWindowEnds{0};  // rounded up
};

// The failures recorded under `emailHash` in a window still open; none when
// there is no such window.
boost::asio::awaitable<Expected<std::optional<RecentFailures>>> RecentLoginFailures(
    Pool& pool, std::string emailHash, std::chrono::seconds window,
    std::source_location where = std::source_location::current());

// Counts one failure in one statement: the open window's count goes up, or a
// new window starts now with a count of one.
boost::asio::awaitable<Expected<>> RecordLoginFailure(
    Pool& pool, std::string emailHash, std::chrono::seconds window,
    std::source_location where = std::source_location::current());

// Forgets the failures under `emailHash` (a login succeeded).
boost::asio::awaitable<Expected<>> ForgetLoginFailures(
    Pool& pool, std::string emailHash,
    std::source_location where = std::source_location::current());

// Deletes up to `batch` rows whose window has closed, the oldest first,
// passing over rows another purge has locked; gives how many went.
boost::asio::awaitable<Expected<std::int64_t>> PurgeLoginFailures(
    Pool& pool, std::chrono::seconds window, std::int64_t batch,
    std::source_location where = std::source_location::current());

}  // namespace store
