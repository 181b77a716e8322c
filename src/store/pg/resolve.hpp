#pragma once

#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

namespace store {

using Keywords = std::vector<std::pair<std::string, std::string>>;

// The settings with libpq's `hostaddr` filled in from `host`, resolved on
// Asio's resolver thread: libpq would otherwise resolve the name itself,
// blocking the event loop. `host` stays for TLS and authentication. Socket
// paths, addresses, lists of hosts and settings that already name an address
// are given back as they are. On failure gives nullopt and the reason in *error.
boost::asio::awaitable<std::optional<Keywords>> WithHostAddresses(
    boost::asio::any_io_executor executor, Keywords settings, std::string* error);

}  // namespace store
