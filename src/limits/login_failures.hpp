#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <source_location>
#include <string>

#include "failure/expected.hpp"
#include "models/login_failure.hpp"
#include "store/pool.hpp"

// Failed logins per e-mail address (models::LoginFailure), in fixed windows
// of `window` timed by the database's clock, so that every instance on it
// agrees when a window began and ends. A login counts from before its
// password is checked (a slot) until it turns out to have checked none or to
// have succeeded.
namespace limits {

// What taking a slot gave: the window it was counted in, or how long the
// address stays refused.
struct LoginSlot {
  // The window's start as the database wrote it, when a slot was taken.
  std::optional<std::string> window;
  std::chrono::seconds untilWindowEnds{0};  // when refused; rounded up
};

// Counts one login under `emailHash` before its password is checked, in one
// statement, unless the open window already counts `limit`: the open window's
// count goes up, or a new window starts now with a count of one. Logins at
// once take their slots one after the other on the row, so no more than
// `limit` are counted however many arrive together.
boost::asio::awaitable<failure::Expected<LoginSlot>> TakeLoginSlot(
    store::Pool& pool, std::string emailHash, std::chrono::seconds window, std::int64_t limit,
    std::source_location where = std::source_location::current());

// Gives back a slot taken in the window that started at `window`, by a login
// that checked no password; nothing when that window is gone.
boost::asio::awaitable<failure::Expected<>> GiveBackLoginSlot(
    store::Pool& pool, std::string emailHash, std::string window,
    std::source_location where = std::source_location::current());

// Forgets the failures under `emailHash` (a login succeeded).
boost::asio::awaitable<failure::Expected<>> ForgetLoginFailures(
    store::Pool& pool, std::string emailHash,
    std::source_location where = std::source_location::current());

// Deletes up to `batch` rows whose window has closed, the oldest first,
// passing over rows another purge has locked; gives how many went.
boost::asio::awaitable<failure::Expected<std::int64_t>> PurgeLoginFailures(
    store::Pool& pool, std::chrono::seconds window, std::int64_t batch,
    std::source_location where = std::source_location::current());

}  // namespace limits
