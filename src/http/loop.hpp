#pragma once

#include <utility>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <unordered_set>

namespace http {

class Session;

// One event loop: an io_context run by one thread, and the sessions it owns.
// Only that thread touches the session set, so it needs no lock.
struct Loop {
  std::unordered_set<Session*> sessions;
  bool draining = false;
  // Declared last so that it goes first: destroying it ends the sessions
  // still parked in it, and they unregister from the set above.
  boost::asio::io_context context{1};
};

// Sessions alive in the whole process; shutdown waits for it to reach zero.
extern std::atomic<int> liveSessions;
// Set once a graceful shutdown begins, for readiness probes.
extern std::atomic<bool> shuttingDown;

}  // namespace http
