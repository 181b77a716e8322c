#pragma once

#include <utility>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <unordered_set>

#include "http/body_memory.hpp"
#include "runtime/loop_services.hpp"

namespace http {

class Session;

// One event loop: an io_context run by one thread, the sessions it owns and
// the services it lends their requests. Only that thread touches the session
// set, so it needs no lock.
struct Loop {
  Loop(std::atomic<int>& liveSessions, std::chrono::milliseconds sendTimeout,
       BodyMemory& bodyMemory)
      : liveSessions(liveSessions), sendTimeout(sendTimeout), bodyMemory(bodyMemory) {
    // Asio opens a context's epoll, eventfd and timerfd with its first socket.
    // Made here, at start-up, they cannot fail later inside the acceptor when a
    // crowd has used up the descriptors and the first connection comes this way.
    const boost::asio::ip::tcp::socket reactorNow(context);
  }

  std::unordered_set<Session*> sessions;
  bool draining = false;
  // The server's count of sessions in all loops; shutdown waits for zero.
  std::atomic<int>& liveSessions;
  // How long a client may take to receive each write of an answer.
  std::chrono::milliseconds sendTimeout;
  // The server's bound on the request bodies all loops hold at once.
  BodyMemory& bodyMemory;
  // Set by the server's start hook before the loop serves.
  const runtime::LoopServices* services = nullptr;
  // Declared last so that it goes first: destroying it ends the sessions
  // still parked in it, and they unregister from the set above.
  boost::asio::io_context context{1};
};

}  // namespace http
