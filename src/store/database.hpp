#pragma once

#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "store/pg_connection.hpp"
#include "store/pool.hpp"

namespace store {

// At least two per loop, so that a write waiting on a row lock never keeps
// the loop's reads from the database (see Purpose).
inline constexpr std::size_t kMinConnectionsPerLoop = 2;

// The process-wide database handle. Each event loop gets a pool of its own
// with its share of the connections, so a request never waits on a lock.
class Database {
 public:
  Database() = default;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  void Configure(ConnectionSettings settings, std::size_t poolSize);

  // Gives the calling thread's loop a pool with `share` of the connections,
  // raised to kMinConnectionsPerLoop; called once on each loop's thread before it serves.
  void AttachLoop(boost::asio::any_io_executor executor, std::size_t share);
  // Forgets the calling thread's pool (for a loop that is about to end).
  void DetachLoop();

  // The pool of the loop that runs the caller.
  Pool& Local() const;

  std::size_t PoolSize() const { return poolSize_; }
  const ConnectionSettings& Settings() const { return settings_; }

 private:
  ConnectionSettings settings_;
  std::size_t poolSize_ = 0;
  std::mutex attachMutex_;  // start-up only
  std::vector<std::unique_ptr<Pool>> pools_;
};

// The one handle of the process, never destroyed: its pools belong to event
// loops that are gone when the process exits.
Database& ProcessDatabase();

// The pool of the loop that runs the caller; throws std::logic_error on a
// thread that has none.
Pool& LocalPool();

}  // namespace store
