#include "http/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "console/console.hpp"
#include "http/server_limits.hpp"
#include "http/session.hpp"
#include "requestlog/loop_log.hpp"

namespace http {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The process or the machine is out of something a new connection needs; it
// frees up as connections close, so retrying at once would only spin.
bool IsOutOfResources(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

// Runs on the loop that owns the connection: the session is made, registered
// in the loop's set, and destroyed on that loop's thread alone.
asio::awaitable<void> ServeConnection(Loop& loop, const router::Router& router,
                                      tcp::socket socket) {
  Session session(loop, router, std::move(socket));
  co_await session.Run();
}

}  // namespace

Server::Server(const router::Router& router, std::size_t loopCount,
               std::chrono::milliseconds sendTimeout, BodyMemory& bodyMemory, LoopStart onLoopStart,
               LoopEnd onLoopEnd)
    : router_(router), onLoopStart_(std::move(onLoopStart)), onLoopEnd_(std::move(onLoopEnd)) {
  for (std::size_t i = 0; i < std::max<std::size_t>(loopCount, 1); ++i) {
    loops_.push_back(std::make_unique<Loop>(liveSessions_, sendTimeout, bodyMemory));
  }
}

Server::~Server() { StopLoops(); }

std::optional<std::string> Server::Listen(unsigned short port) {
  boost::system::error_code ec;
  // Dual-stack when the machine has IPv6, plain IPv4 otherwise.
  for (const tcp protocol : {tcp::v6(), tcp::v4()}) {
    auto acceptor = std::make_unique<tcp::acceptor>(loops_.front()->context);
    acceptor->open(protocol, ec);
    if (ec) continue;
    if (protocol == tcp::v6()) acceptor->set_option(asio::ip::v6_only(false), ec);
    acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    acceptor->bind({protocol, port}, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) {
      acceptor_ = std::move(acceptor);
      return std::nullopt;
    }
    if (ec != asio::error::address_family_not_supported) break;
  }
  return "listen tcp :" + std::to_string(port) + ": " + ec.message();
}

asio::awaitable<void> Server::Accept() {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  std::optional<std::chrono::steady_clock::time_point> lastShortage;
  std::size_t next = 0;
  while (acceptor_->is_open()) {
    Loop& loop = *loops_[next];
    boost::system::error_code ec;
    tcp::socket socket = co_await acceptor_->async_accept(
        loop.context, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !acceptor_->is_open()) co_return;
    if (IsOutOfResources(ec)) {
      // Waiting clients stay queued in the listen backlog until this clears.
      const auto now = std::chrono::steady_clock::now();
      if (!lastShortage || now - *lastShortage > server_limits::kShortageQuiet) {
        console::ProcessLog(
            fmt::format("http: accept: {}; pausing new connections until it clears", ec.message()));
      }
      lastShortage = now;
      pause.expires_after(server_limits::kAcceptPause);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    if (ec) continue;  // this one client gave up before it was accepted
    next = (next + 1) % loops_.size();
    socket.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(loop.context, ServeConnection(loop, router_, std::move(socket)), asio::detached);
  }
}

void Server::StartLoops() {
  for (std::size_t index = 0; index < loops_.size(); ++index) {
    threads_.emplace_back([this, index, &loop = loops_[index]] {
      if (onLoopStart_) loop->services = onLoopStart_(index, loop->context, shuttingDown_);
      auto work = asio::make_work_guard(loop->context);
      loop->context.run();
      // A stopped loop runs no more handlers: the lines of its last turn go now.
      if (loop->services != nullptr && loop->services->requestLog != nullptr) {
        loop->services->requestLog->Flush();
      }
    });
  }
}

void Server::Shutdown() {
  shuttingDown_ = true;
  asio::post(loops_.front()->context, [this] {
    boost::system::error_code ignored;
    acceptor_->close(ignored);
  });
  for (auto& loop : loops_) {
    asio::post(loop->context, [&loop = *loop] {
      loop.draining = true;
      for (Session* session : loop.sessions) session->Drain();
    });
  }
}

// Runs the end hook on every loop and waits for it, a second at most: a loop
// still busy past the drain is stopped regardless.
void Server::EndLoops() {
  if (!onLoopEnd_) return;
  for (std::size_t index = 0; index < loops_.size(); ++index) {
    auto ended = std::make_shared<std::promise<void>>();
    std::future<void> done = ended->get_future();
    asio::io_context& context = loops_[index]->context;
    asio::post(context, [this, index, ended] {
      onLoopEnd_(index);
      ended->set_value();
    });
    done.wait_for(std::chrono::seconds(1));
  }
}

void Server::StopLoops() {
  for (auto& loop : loops_) loop->context.stop();
  for (auto& thread : threads_) thread.join();
  threads_.clear();
}

std::optional<std::string> Server::Run(unsigned short port) {
  // Signals are taken on this thread, away from the loops. They are caught
  // before the port opens: one sent as soon as it answers, while the loops are
  // still starting, must not meet the default action and kill the process.
  asio::io_context control;
  asio::signal_set signals(control, SIGINT, SIGTERM);
  if (auto error = Listen(port)) return error;
  asio::co_spawn(loops_.front()->context, Accept(), asio::detached);
  StartLoops();

  signals.async_wait([](boost::system::error_code, int) {});
  control.run_one();

  // A second signal ends the process at once.
  signals.async_wait([](boost::system::error_code ec, int signal) {
    if (!ec) std::_Exit(128 + signal);
  });
  Shutdown();
  const auto deadline = std::chrono::steady_clock::now() + server_limits::kShutdownGrace;
  while (liveSessions_ > 0 && std::chrono::steady_clock::now() < deadline) {
    control.run_for(std::chrono::milliseconds(20));
  }
  EndLoops();
  StopLoops();
  return std::nullopt;
}

}  // namespace http
