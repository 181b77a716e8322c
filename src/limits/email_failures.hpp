#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "failure/expected.hpp"
#include "store/pool.hpp"

namespace limits {

// One login's place in the count of failed logins of its e-mail address,
// kept in the database (limits/login_failures.hpp) so that every instance
// counts them together. A login takes its slot before its password is
// checked, so that logins arriving at once cannot all pass a count read
// before any of them failed. Known and unknown addresses are counted alike,
// so the refusal tells no one which are registered. With a limit of 0 it
// asks nothing.
class EmailFailures {
 public:
  EmailFailures(store::Pool& pool, std::uint32_t limit, std::string_view email);

  // Counts this login as a failure until it is known to be none. Past the
  // limit it counts nothing and gives how long logins for the address stay
  // refused.
  boost::asio::awaitable<failure::Expected<std::optional<std::chrono::seconds>>> TakeSlot();
  // The login checked no password (the service failed it): its slot goes
  // back, so that failures of the service lock no one out. When that fails
  // too (the store logs it), the slot stays taken until its window ends.
  boost::asio::awaitable<void> GiveSlotBack();
  // A login succeeded: the address starts afresh.
  boost::asio::awaitable<failure::Expected<>> Forget();

 private:
  store::Pool& pool_;
  const std::uint32_t limit_;
  std::string hash_;  // empty when off
  // The start of the window the slot was taken in, as the database wrote it.
  std::optional<std::string> window_;
};

}  // namespace limits
