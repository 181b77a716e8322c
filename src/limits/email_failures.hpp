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

// One login's view of the failed logins of its e-mail address, kept in the
// database (store/login_failures.hpp) so that every instance counts them
// together. Known and unknown addresses are counted alike, so the refusal
// tells no one which are registered. With a limit of 0 it asks nothing.
class EmailFailures {
 public:
  EmailFailures(store::Pool& pool, std::uint32_t limit, std::string_view email);

  // How long logins for the address stay refused; none while it is under its limit.
  boost::asio::awaitable<failure::Expected<std::optional<std::chrono::seconds>>> LockedOut();
  // Counts a failed login.
  boost::asio::awaitable<failure::Expected<>> Record();
  // A login succeeded: the address starts afresh. Writes only when LockedOut
  // found failures.
  boost::asio::awaitable<failure::Expected<>> Forget();

 private:
  store::Pool& pool_;
  const std::uint32_t limit_;
  std::string hash_;  // empty when off
  bool seen_ = false;
};

}  // namespace limits
