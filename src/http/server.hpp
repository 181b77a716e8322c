#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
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

// One event loop per core. The acceptor deals accepted connections out to
// the loops in turn; each connection then lives on its loop alone.
class Server {
 public:
  // Called with the loop's index (0 to loopCount - 1) and its io_context.
  using LoopHook = std::function<void(std::size_t, boost::asio::io_context&)>;

  // onLoopStart runs on each loop's thread before it serves, to set up what
  // the loop uses; onLoopEnd runs there once a graceful shutdown has drained
  // the loop's requests, while it still runs, to let go of what it holds.
  Server(const router::Router& router, std::size_t loopCount, LoopHook onLoopStart,
         LoopHook onLoopEnd = {});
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
  std::vector<std::unique_ptr<Loop>> loops_;
  LoopHook onLoopStart_;
  LoopHook onLoopEnd_;
  std::vector<std::thread> threads_;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
};

}  // namespace http
