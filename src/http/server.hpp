#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/loop.hpp"
#include "router/router.hpp"

namespace http {

// `loopCount` event loops, each on a thread of its own. The acceptor deals
// accepted connections out to the loops in turn; each connection then lives
// on its loop alone.
class Server {
 public:
  // Runs on each loop's thread before it serves, with the loop's index (0 to
  // loopCount - 1), its io_context and the flag the server sets once a
  // graceful shutdown begins; gives the services the loop lends its requests
  // (nullptr: none), which must outlive the loop.
  using LoopStart = std::function<const runtime::LoopServices*(
      std::size_t, boost::asio::io_context&, const std::atomic<bool>& shuttingDown)>;
  // Runs on the loop's thread once a graceful shutdown has drained its
  // requests, while it still runs, to let go of what it holds.
  using LoopEnd = std::function<void(std::size_t)>;

  // `sendTimeout`: how long a client may take to receive each write of an
  // answer before its connection is cut off (see server_limits::kDefaultSendTimeout).
  // `bodyMemory` bounds the request bodies every loop holds at once; it must
  // outlive the server.
  Server(const router::Router& router, std::size_t loopCount, std::chrono::milliseconds sendTimeout,
         BodyMemory& bodyMemory, LoopStart onLoopStart, LoopEnd onLoopEnd = {});
  ~Server();

  // Serves on all interfaces until SIGINT or SIGTERM, then drains the requests
  // in flight. Gives the error text when the listener cannot be opened.
  std::optional<std::string> Run(unsigned short port);

 private:
  std::optional<std::string> Listen(unsigned short port);
  boost::asio::awaitable<void> Accept();
  void StartLoops();
  void Shutdown();
  void EndLoops();
  void StopLoops();

  const router::Router& router_;
  std::atomic<bool> shuttingDown_{false};
  std::atomic<int> liveSessions_{0};
  std::vector<std::unique_ptr<Loop>> loops_;
  LoopStart onLoopStart_;
  LoopEnd onLoopEnd_;
  std::vector<std::thread> threads_;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
};

}  // namespace http
