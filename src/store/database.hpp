#pragma once

#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <memory>

#include "store/pg/pg_connection.hpp"
#include "store/pool.hpp"

namespace store {

// At least two per loop, the reader's and one to lend, so that a write
// waiting on a row lock never keeps the loop's reads outside a transaction
// from the database; the readiness probe, which borrows a pooled connection,
// may wait behind it (see Purpose).
inline constexpr std::size_t kMinConnectionsPerLoop = 2;

// The database handle: where the connections go. It opens one pool per event
// loop, with the share of connections it is told; whoever owns the loops owns
// the pools and deals the shares (service::State in the service, after
// service::PlanLoops).
class Database {
 public:
  void Configure(ConnectionSettings settings);

  // A pool for the loop of `executor` with `share` of the connections, raised
  // to kMinConnectionsPerLoop, counting its statements in `counters` when
  // given. It must outlive the loop's io_context, whose unfinished coroutines
  // give their connections back to it as they are destroyed; close it
  // (Pool::Close) while the loop still runs.
  std::unique_ptr<Pool> OpenPool(boost::asio::any_io_executor executor, std::size_t share,
                                 metrics::LoopMetrics* counters = nullptr) const;

  const ConnectionSettings& Settings() const { return settings_; }

 private:
  ConnectionSettings settings_;
};

// Closes a pool when it ends, declared after the pool's loop so that it ends
// first, while the loop still exists.
class PoolCloser {
 public:
  explicit PoolCloser(Pool& pool) : pool_(pool) {}
  ~PoolCloser() { pool_.Close(); }
  PoolCloser(const PoolCloser&) = delete;
  PoolCloser& operator=(const PoolCloser&) = delete;

 private:
  Pool& pool_;
};

}  // namespace store
