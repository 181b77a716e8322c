#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "runtime/features.hpp"

namespace metrics {
struct LoopMetrics;
}
namespace requestlog {
class LoopLog;
}
namespace store {
class Pool;
class StandbyHealth;
}  // namespace store
namespace work {
class CpuPool;
}

namespace runtime {

class LoopRegistry;

// What an event loop lends every request it serves. The application state
// builds one per loop; the session hands it to each request's context, so a
// handler reaches its loop's database connections, counters and the hashing
// threads through the request, and a test builds only the parts it needs.
// Beside the loop's own resources it carries what the features share with
// every loop (`features`).
struct LoopServices {
  boost::asio::any_io_executor executor{};        // the loop's own
  store::Pool* pool = nullptr;                    // the loop's database connections
  store::Pool* standby = nullptr;                 // to the standby; none: every read on `pool`
  store::StandbyHealth* standbyHealth = nullptr;  // whether the standby takes reads now
  metrics::LoopMetrics* counters = nullptr;       // none: nothing is counted
  requestlog::LoopLog* requestLog = nullptr;      // none: each line written at once
  work::CpuPool* cpu = nullptr;                   // shared by every loop
  const std::atomic<bool>* draining = nullptr;    // set once a graceful shutdown begins
  const LoopRegistry* loops = nullptr;            // every serving loop, for reports that sum them
  Features features{};                            // the same for every loop

  // The loop's database handle.
  store::Pool& DB() const { return Required(pool); }
  work::CpuPool& Cpu() const { return Required(cpu); }
  bool Draining() const { return draining != nullptr && draining->load(); }

 private:
  template <class T>
  static T& Required(T* part) {
    if (part == nullptr) throw std::logic_error("a loop service the request needs is missing");
    return *part;
  }
};

// The loops serving now, for a report that visits each on its own thread
// (GET /metrics). Loops join and leave on their own threads, hence the lock;
// it is taken when a loop starts or ends and on scrapes, never on the request
// path.
class LoopRegistry {
 public:
  void Join(const LoopServices& loop) {
    const std::scoped_lock lock(mutex_);
    loops_.push_back(&loop);
  }
  void Leave(const LoopServices& loop) {
    const std::scoped_lock lock(mutex_);
    std::erase(loops_, &loop);
  }
  std::vector<const LoopServices*> Serving() const {
    const std::scoped_lock lock(mutex_);
    return loops_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<const LoopServices*> loops_;
};

}  // namespace runtime
