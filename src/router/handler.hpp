#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace router {

class Context;

// Every entry of a chain (middleware, guard or handler) is a coroutine on the
// connection's event loop.
using Task = boost::asio::awaitable<void>;
using HandlerFunc = std::function<Task(Context&)>;

struct Handler {
  std::string name;  // shown in the route notices
  HandlerFunc func;
};

using Chain = std::vector<Handler>;

}  // namespace router

// Names a handler after the expression that refers to it.
#define ROUTER_HANDLER(func) \
  ::router::Handler { #func, func }
