#pragma once

#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <vector>

#include "store/pg_connection.hpp"

namespace store {

class Pool;

// A connection lent by the pool for one statement or one transaction; it goes
// back to the pool when the lease ends, or is dropped if it broke.
class Lease {
 public:
  Lease(Pool* pool, std::unique_ptr<Connection> connection)
      : pool_(pool), connection_(std::move(connection)) {}
  Lease(Lease&& other) noexcept = default;
  Lease& operator=(Lease&&) = delete;
  Lease(const Lease&) = delete;
  ~Lease();

  Connection* operator->() const { return connection_.get(); }
  // Ends the lease without giving the connection back.
  void Drop();
  Connection& operator*() const { return *connection_; }

 private:
  Pool* pool_;
  std::unique_ptr<Connection> connection_;
};

// The connections of one event loop. At most `capacity` are open at once;
// past that, callers wait for one to come back. Only the loop's own thread
// uses it, so nothing here takes a lock.
class Pool {
 public:
  Pool(boost::asio::any_io_executor executor, ConnectionSettings settings, std::size_t capacity);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A connection, or nullopt and the client's error when a new one cannot be opened.
  boost::asio::awaitable<std::optional<Lease>> Acquire(std::string* error);

  std::size_t Capacity() const { return capacity_; }
  std::size_t OpenCount() const { return open_; }
  std::size_t IdleCount() const { return idle_.size(); }
  std::size_t WaitingCount() const { return waiters_.size(); }

 private:
  friend class Lease;
  struct Waiter {
    boost::asio::steady_timer timer;
    std::unique_ptr<Connection> handed;
  };

  void Return(std::unique_ptr<Connection> connection);
  void WakeOne(std::unique_ptr<Connection> connection);

  boost::asio::any_io_executor executor_;
  ConnectionSettings settings_;
  std::size_t capacity_;
  std::size_t open_ = 0;  // idle, lent and being opened
  std::vector<std::unique_ptr<Connection>> idle_;
  std::deque<Waiter*> waiters_;
};

}  // namespace store
