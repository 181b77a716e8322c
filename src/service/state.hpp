#pragma once

#include <utility>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "limits/auth_limits.hpp"
#include "metrics/loop_metrics.hpp"
#include "operators/addresses.hpp"
#include "requestlog/loop_log.hpp"
#include "runtime/loop_services.hpp"
#include "service/loop_plan.hpp"
#include "store/database.hpp"
#include "store/pool.hpp"
#include "store/standby/standby.hpp"
#include "webhooks/webhooks.hpp"
#include "work/cpu_pool.hpp"

namespace service {

// What the state is built with beyond the database and the secret.
struct StateOptions {
  // How long an Idempotency-Key's answer is kept; the first loop purges the
  // keys older than that.
  std::chrono::hours keyLifetime{24};
  // The limits on sign-up and login, off unless set; one table of rate
  // buckets serves every loop.
  limits::AuthLimitSettings authLimits{};
  // A streaming standby for catalogue reads; none: every read goes to the
  // primary. The first loop watches its lag, and reads skip it past maxLag.
  const store::Database* standby = nullptr;
  std::chrono::milliseconds maxStandbyLag{1000};
  // The operators (ADMIN_EMAILS), whom every loop asks after; none by default.
  operators::Addresses operatorEmails{};
  // PRIVATE_RECORDS: passengers and payments only for their bookings' owners.
  bool privateRecords = false;
  // The webhook deliveries, which every loop takes part in; none: no loop does.
  webhooks::Webhooks* webhooks = nullptr;
  // Holds: how long one waits for its payment, how many a user may have, and
  // whether the first loop sweeps those past their time (off only in tests).
  std::chrono::seconds holdLength{900};
  std::size_t holdsPerUser = 5;
  bool sweepHolds = true;
};

// What the running service holds beyond its router: each event loop's
// connection pool and counters, the threads for CPU-heavy work, and the
// services each loop lends its requests. main builds it once the database is
// configured, before anything is served, and it ends after the loops, so it
// owns every piece of per-loop state.
//
// Endings, in order: each loop closes its pool while it still runs
// (LeaveLoop); once the loops have stopped (LoopsStopped) the CPU threads
// stop, so no result is posted to a loop that is gone, and every pool is
// closed, also one whose loop was too busy to leave in time; the loops'
// io_contexts are destroyed, and with them the coroutines still holding
// connections, which go back to closed pools that drop them; then this object.
class State {
 public:
  // `plan` gives the loops, their shares of the connections (to the primary
  // and, apart, to the standby) and the hashing threads.
  State(const LoopPlan& plan, const store::Database& database, std::string jwtSecret,
        StateOptions options = {});
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  work::CpuPool& Cpu() { return *cpu_; }

  // On loop `index`'s thread, before it serves: opens its pool with its share
  // of the connections and gives the services its requests are lent.
  const runtime::LoopServices* EnterLoop(std::size_t index, boost::asio::io_context& context,
                                         const std::atomic<bool>& shuttingDown);
  // On the same thread once its requests have drained, while it still runs.
  void LeaveLoop(std::size_t index);
  // After the loops' threads have ended and before their io_contexts are
  // destroyed.
  void LoopsStopped();

 private:
  // What one loop owns, and lends through `services`.
  struct LoopShare {
    std::unique_ptr<store::Pool> pool;
    std::unique_ptr<store::Pool> standby;
    metrics::LoopMetrics counters;
    std::unique_ptr<requestlog::LoopLog> requestLog;
    runtime::LoopServices services;

    void ClosePools();
  };

  const LoopPlan plan_;
  const store::Database& database_;
  const std::string jwtSecret_;
  const StateOptions options_;
  runtime::LoopRegistry registry_;
  limits::AuthLimits authLimits_;
  store::StandbyHealth standbyHealth_;
  std::vector<LoopShare> loops_;
  std::unique_ptr<work::CpuPool> cpu_;
};

}  // namespace service
