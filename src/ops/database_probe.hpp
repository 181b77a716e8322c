#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <chrono>

namespace ops {

// Whether `SELECT 1` through the calling loop's pool answers within limit.
// A probe that outlives the limit goes on in the background and ends on its own.
boost::asio::awaitable<bool> DatabaseAnswers(std::chrono::milliseconds limit);

}  // namespace ops
