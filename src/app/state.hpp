#pragma once

#include <utility>

#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <vector>

#include "metrics/loop_metrics.hpp"
#include "store/database.hpp"
#include "store/pool.hpp"
#include "work/cpu_pool.hpp"

namespace app {

// What the running service holds beyond its router: the database handle,
// each event loop's connection pool and counters, and the threads for
// CPU-heavy work. main builds it before anything is served and it ends after
// the loops, so it owns every piece of per-loop state; config::DB, the store's
// local pool and Cpu() are names for parts of it.
//
// Endings, in order: each loop closes its pool while it still runs
// (LeaveLoop); once the loops have stopped (LoopsStopped) the CPU threads
// stop, so no result is posted to a loop that is gone, and every pool is
// closed, also one whose loop was too busy to leave in time; the loops'
// io_contexts are destroyed, and with them the coroutines still holding
// connections, which go back to closed pools that drop them; then this object.
class State {
 public:
  explicit State(std::size_t loops);
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  store::Database& Database() { return database_; }
  work::CpuPool& Cpu() { return *cpu_; }

  // On loop `index`'s thread, before it serves: opens its pool with its share
  // of the connections and makes the pool and the counters the thread's own.
  void EnterLoop(std::size_t index, boost::asio::io_context& context);
  // On the same thread once its requests have drained, while it still runs.
  void LeaveLoop(std::size_t index);
  // After the loops' threads have ended and before their io_contexts are
  // destroyed.
  void LoopsStopped();

  // The state main built; throws std::logic_error before or after it lives.
  static State& Current();

 private:
  struct Loop {
    std::unique_ptr<store::Pool> pool;
    metrics::LoopMetrics counters;
  };

  store::Database database_;
  std::vector<Loop> loops_;
  std::unique_ptr<work::CpuPool> cpu_;
};

// The CPU work threads of the running service.
inline work::CpuPool& Cpu() { return State::Current().Cpu(); }

}  // namespace app
