#pragma once

#include <string>

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "store/pool.hpp"

namespace ops {

// What keeps the database from serving, or empty when every table the
// service works on is readable through `pool` (the calling loop's) within
// limit. A probe that outlives the limit goes on in the background and ends
// on its own; the pool outlives it.
boost::asio::awaitable<std::string> DatabaseProblem(store::Pool& pool,
                                                    std::chrono::milliseconds limit);

}  // namespace ops
