#include "service/state.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "idempotency/key_purge.hpp"
#include "limits/failure_purge.hpp"
#include "requestlog/loop_log.hpp"
#include "store/booking/hold_sweep.hpp"
#include "store/standby/standby_monitor.hpp"

namespace service {
namespace {

// About four seconds of bcrypt per thread: enough that clients who gave up
// and came back (their abandoned jobs still run) don't find it full, short
// enough that a waiting login is still worth answering.
constexpr std::size_t kJobsPerCpuThread = 128;

// How far below the event loops the hashing threads run. At nice 5 a hashing
// thread weighs a third of a loop (335 against 1024): a loop that wakes with
// work goes first, one kept busy keeps three quarters of its core, and logins
// still get a quarter of a core that requests keep busy.
constexpr int kCpuThreadNiceness = 5;

}  // namespace

State::State(const LoopPlan& plan, const store::Database& database, std::string jwtSecret,
             StateOptions options)
    : plan_(plan),
      database_(database),
      jwtSecret_(std::move(jwtSecret)),
      options_(std::move(options)),
      authLimits_(options_.authLimits, [] { return std::chrono::steady_clock::now(); }),
      loops_(plan_.loops) {
  const std::size_t threads = plan_.hashingThreads;
  cpu_ = std::make_unique<work::CpuPool>(threads, threads * kJobsPerCpuThread, kCpuThreadNiceness);
}

const runtime::LoopServices* State::EnterLoop(std::size_t index, boost::asio::io_context& context,
                                              const std::atomic<bool>& shuttingDown) {
  LoopShare& loop = loops_.at(index);
  // The shares add up to the plan's connections, to the primary and apart to the standby.
  const std::size_t share = plan_.ShareOf(index);
  loop.pool = database_.OpenPool(context.get_executor(), share, &loop.counters);
  if (options_.standby != nullptr) {
    loop.standby = options_.standby->OpenPool(context.get_executor(), share, &loop.counters);
  }
  loop.requestLog = std::make_unique<requestlog::LoopLog>(context.get_executor());
  loop.services = runtime::LoopServices{
      .executor = context.get_executor(),
      .pool = loop.pool.get(),
      .standby = loop.standby.get(),
      .standbyHealth = &standbyHealth_,
      .counters = &loop.counters,
      .requestLog = loop.requestLog.get(),
      .cpu = cpu_.get(),
      .draining = &shuttingDown,
      .loops = &registry_,
      .features = {.JWTSecret = jwtSecret_,
                   .keyLifetime = options_.keyLifetime,
                   .authLimits = &authLimits_,
                   .operatorEmails = &options_.operatorEmails,
                   .privateRecords = options_.privateRecords,
                   .webhooks =
                       options_.webhooks != nullptr ? &options_.webhooks->Figures() : nullptr,
                   .holdLength = options_.holdLength,
                   .holdsPerUser = options_.holdsPerUser},
  };
  registry_.Join(loop.services);
  if (options_.webhooks != nullptr) {
    options_.webhooks->StartOnLoop(index, plan_.loops, context, *loop.pool, shuttingDown);
  }
  // One purge per process is plenty; the first loop runs it between requests.
  if (index == 0) {
    boost::asio::co_spawn(
        context, idempotency::PurgeExpiredKeys(*loop.pool, options_.keyLifetime, shuttingDown),
        boost::asio::detached);
    if (loop.standby) {
      boost::asio::co_spawn(context,
                            store::WatchStandby(*loop.pool, *loop.standby, standbyHealth_,
                                                options_.maxStandbyLag, shuttingDown),
                            boost::asio::detached);
    }
    if (options_.sweepHolds) {
      boost::asio::co_spawn(context,
                            store::SweepExpiredHolds(*loop.pool, loop.counters, shuttingDown),
                            boost::asio::detached);
    }
    if (authLimits_.FailuresPerEmail() > 0) {
      boost::asio::co_spawn(context, limits::PurgeClosedFailureWindows(*loop.pool, shuttingDown),
                            boost::asio::detached);
    }
  }
  return &loop.services;
}

// The pool stays the loop's: a request that outlived the drain may still
// borrow from it, and gives its connection back to be dropped.
void State::LeaveLoop(std::size_t index) {
  LoopShare& loop = loops_.at(index);
  registry_.Leave(loop.services);
  loop.ClosePools();
}

void State::LoopShare::ClosePools() {
  if (pool) pool->Close();
  if (standby) standby->Close();
}

void State::LoopsStopped() {
  cpu_.reset();
  for (LoopShare& loop : loops_) loop.ClosePools();
}

}  // namespace service
