#pragma once

#include <string>

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <chrono>

namespace ops {

// What keeps the database from serving, or empty when every table the
// service works on is readable through the calling loop's pool within limit.
// A probe that outlives the limit goes on in the background and ends on its own.
boost::asio::awaitable<std::string> DatabaseProblem(std::chrono::milliseconds limit);

}  // namespace ops
