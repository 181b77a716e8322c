#include "store/pool.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace store {
namespace asio = boost::asio;

Lease::~Lease() {
  if (connection_) pool_->Return(std::move(connection_));
}

void Lease::Drop() {
  if (!connection_) return;
  connection_.reset();
  --pool_->open_;
}

Pool::Pool(asio::any_io_executor executor, ConnectionSettings settings, std::size_t capacity)
    : executor_(std::move(executor)), settings_(std::move(settings)), capacity_(capacity) {}

asio::awaitable<std::optional<Lease>> Pool::Acquire(std::string* error) {
  for (;;) {
    while (!idle_.empty()) {
      Lease lease(this, std::move(idle_.back()));
      idle_.pop_back();
      if (lease->Idle()) co_return lease;
      lease.Drop();  // the server dropped it while it sat idle
    }
    if (open_ < capacity_) {
      ++open_;
      OpenError openError;
      std::unique_ptr<Connection> connection =
          co_await Connection::Open(executor_, settings_, &openError);
      if (connection) co_return Lease(this, std::move(connection));
      --open_;
      WakeOne(nullptr);  // a slot is free again: let a waiter try for itself
      *error = openError.text;
      co_return std::nullopt;
    }
    Waiter waiter{asio::steady_timer(executor_, asio::steady_timer::time_point::max()), nullptr};
    waiters_.push_back(&waiter);
    boost::system::error_code ec;
    co_await waiter.timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (waiter.handed) co_return Lease(this, std::move(waiter.handed));
  }
}

void Pool::Return(std::unique_ptr<Connection> connection) {
  if (connection->Broken()) {
    --open_;
    WakeOne(nullptr);  // the next caller opens a fresh one
    return;
  }
  if (connection->InTransaction()) {
    // A transaction its owner left open: roll it back before anyone reuses it.
    asio::co_spawn(
        executor_,
        [this, open = std::move(connection)]() mutable -> asio::awaitable<void> {
          co_await open->Execute("ROLLBACK", {});
          Return(std::move(open));
        },
        asio::detached);
    return;
  }
  if (!waiters_.empty()) {
    WakeOne(std::move(connection));
    return;
  }
  idle_.push_back(std::move(connection));
}

// Hands a connection (or, with nullptr, a free slot) to the longest waiter.
void Pool::WakeOne(std::unique_ptr<Connection> connection) {
  if (waiters_.empty()) {
    if (connection) idle_.push_back(std::move(connection));
    return;
  }
  Waiter* waiter = waiters_.front();
  waiters_.pop_front();
  waiter->handed = std::move(connection);
  waiter->timer.cancel();
}

}  // namespace store
