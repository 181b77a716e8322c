#pragma once

#include <functional>

namespace router {

// The connection's side of noticing that a client hung up while its request
// was handled, for a handler that runs a statement for it alone on a
// connection and would cancel it (controllers::CancelOnHangUp). Watching costs
// a wait on the client's socket, so it runs only while asked for.
class ClientWatch {
 public:
  virtual ~ClientWatch() = default;

  // Calls `gone` once, on the loop, if the client closes or resets its
  // connection before Stop; replaces a watch already running.
  virtual void Watch(std::function<void()> gone) = 0;
  virtual void Stop() = 0;
};

}  // namespace router
