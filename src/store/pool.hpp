#pragma once

#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "failure/expected.hpp"
#include "store/pg/pg_connection.hpp"
#include "store/pg/reader/read_pipeline.hpp"

namespace metrics {
struct LoopMetrics;
}

namespace store {

class Pool;

// How many reads the loop's reader keeps on the wire at once; more wait in
// line. Past a few dozen a batch gains little, and a bound keeps an overload
// from piling up unread results (see bench/README.md).
inline constexpr std::size_t kReaderInFlight = 128;

// The settings of a pool's reader: the pool's, with the read time limit as
// its statement time-out.
ConnectionSettings ReaderSettings(ConnectionSettings settings);

// What a connection is borrowed for. A write may wait on row locks for as
// long as the lock time-out; reads outside a transaction never wait behind
// it, as they go to the reader's own connection. Of two or more connections
// to lend, writes leave one for the pooled reads (the readiness probe's);
// with only one, as at two connections per loop, a write may hold it and
// those reads wait. Listings borrow none: they read in pages on the reader.
enum class Purpose { Read, Write };

// A connection lent by the pool for one statement or one transaction; it goes
// back to the pool when the lease ends, or is dropped if it broke.
class Lease {
 public:
  Lease(Pool* pool, Purpose purpose, std::unique_ptr<Connection> connection)
      : pool_(pool), purpose_(purpose), connection_(std::move(connection)) {}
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
  Purpose purpose_;
  std::unique_ptr<Connection> connection_;
};

// The connections of one event loop: its reader, one pipelined connection
// shared by every read outside a transaction, and the pooled connections lent
// for writes and transactions. At most `capacity` are open at once,
// the reader included; past that, callers wait for a pooled one to come back,
// for the pool wait limit at most. Only the loop's own thread uses it, so
// nothing here takes a lock.
class Pool {
 public:
  // `counters`, when given, counts the statements run on the pool's loop.
  Pool(boost::asio::any_io_executor executor, ConnectionSettings settings, std::size_t capacity,
       metrics::LoopMetrics* counters = nullptr);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // The loop's reader (see ReadPipeline); it takes one of the connections.
  ReadPipeline& Reader() { return *reader_; }

  // A connection, or why none could be had in time.
  boost::asio::awaitable<failure::Expected<Lease>> Acquire(Purpose purpose);

  // Shutdown, on the loop while it still runs: ends the reader and the
  // connections nobody holds, so the server sees each session end cleanly,
  // and makes those still lent out end as soon as they come back (at the
  // latest when the loop's io_context destroys the coroutines that hold them).
  void Close();

  // Where its connections go, for one the pool neither keeps nor counts.
  const ConnectionSettings& Settings() const { return settings_; }
  std::size_t Capacity() const { return capacity_; }
  // The connections lent out: all but the reader's.
  std::size_t LentCapacity() const { return capacity_ > 1 ? capacity_ - 1 : 1; }
  std::size_t OpenCount() const { return open_ + (reader_->Open() ? 1 : 0); }
  // The most connections writes may hold at once: with two or more to lend,
  // one stays for pooled reads.
  std::size_t WriteCapacity() const { return LentCapacity() > 1 ? LentCapacity() - 1 : 1; }
  std::size_t IdleCount() const { return idle_.size(); }
  std::size_t WaitingCount() const { return waiters_.size(); }
  metrics::LoopMetrics* Counters() const { return counters_; }

 private:
  friend class Lease;
  struct Waiter {
    boost::asio::steady_timer timer;
    Purpose purpose;
    bool woken = false;
    std::unique_ptr<Connection> handed;
  };

  bool MayTake(Purpose purpose) const;
  Lease LeaseFor(Purpose purpose, std::unique_ptr<Connection> connection);
  void Release(Purpose purpose);
  void Return(Purpose purpose, std::unique_ptr<Connection> connection);
  void Shelve(std::unique_ptr<Connection> connection);
  // Hands a connection (or, with nullptr, a free slot) to the longest waiter
  // that may take it; a connection nobody may take goes idle.
  void WakeOne(std::unique_ptr<Connection> connection);

  boost::asio::any_io_executor executor_;
  ConnectionSettings settings_;
  std::size_t capacity_;
  metrics::LoopMetrics* counters_;
  std::shared_ptr<ReadPipeline> reader_;
  std::size_t open_ = 0;    // idle, lent and being opened
  std::size_t writes_ = 0;  // lent for writes or being opened for one
  bool closed_ = false;
  std::vector<std::unique_ptr<Connection>> idle_;
  std::deque<Waiter*> waiters_;
};

}  // namespace store
