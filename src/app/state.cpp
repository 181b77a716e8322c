#include "app/state.hpp"

#include <algorithm>
#include <stdexcept>

#include "metrics/registry.hpp"

namespace app {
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

State* current = nullptr;

}  // namespace

State::State(std::size_t loops) : loops_(std::max<std::size_t>(loops, 1)) {
  const std::size_t threads = loops_.size();
  cpu_ = std::make_unique<work::CpuPool>(threads, threads * kJobsPerCpuThread, kCpuThreadNiceness);
  if (current != nullptr) throw std::logic_error("a second application state");
  current = this;
}

State::~State() { current = nullptr; }

void State::EnterLoop(std::size_t index, boost::asio::io_context& context) {
  Loop& loop = loops_.at(index);
  // An equal share of the connections for each loop.
  const std::size_t share = std::max<std::size_t>(1, database_.PoolSize() / loops_.size());
  loop.pool = database_.OpenPool(context.get_executor(), share);
  store::SetLocalPool(loop.pool.get());
  metrics::AttachLoop(context.get_executor(), loop.counters);
}

// The pool stays the thread's: a request that outlived the drain may still
// borrow from it, and gives its connection back to be dropped.
void State::LeaveLoop(std::size_t index) {
  metrics::DetachLoop();
  if (auto& pool = loops_.at(index).pool) pool->Close();
}

void State::LoopsStopped() {
  cpu_.reset();
  for (Loop& loop : loops_) {
    if (loop.pool) loop.pool->Close();
  }
}

State& State::Current() {
  if (current == nullptr) throw std::logic_error("no application state");
  return *current;
}

}  // namespace app
