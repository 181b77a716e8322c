#pragma once

#include <utility>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <unordered_set>

#include "runtime/loop_services.hpp"

namespace http {

class Session;

// One event loop: an io_context run by one thread, the sessions it owns and
// the services it lends their requests. Only that thread touches the session
// set, so it needs no lock.
struct Loop {
  explicit Loop(std::atomic<int>& liveSessions) : liveSessions(liveSessions) {}

  std::unordered_set<Session*> sessions;
  bool draining = false;
  // The server's count of sessions in all loops; shutdown waits for zero.
  std::atomic<int>& liveSessions;
  // Set by the server's start hook before the loop serves.
  const runtime::LoopServices* services = nullptr;
  // Declared last so that it goes first: destroying it ends the sessions
  // still parked in it, and they unregister from the set above.
  boost::asio::io_context context{1};
};

}  // namespace http
