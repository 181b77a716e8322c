#include "work/cpu_pool.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace work {
namespace {

constexpr int kLowestPriority = 19;

// On Linux a nice value belongs to one thread, not to the process, so this
// lowers the calling thread alone. Raising a nice value needs no privilege;
// should it fail anyway, the thread runs on at the loops' priority.
void LowerOwnPriority(int niceness) {
  if (niceness <= 0) return;
  const auto self = static_cast<id_t>(gettid());
  errno = 0;
  const int current = getpriority(PRIO_PROCESS, self);
  if (errno != 0) return;
  (void)setpriority(PRIO_PROCESS, self, std::min(current + niceness, kLowestPriority));
}

}  // namespace

CpuPool::CpuPool(std::size_t threads, std::size_t capacity, int niceness)
    : keepRunning_(jobs_.get_executor()), capacity_(std::max<std::size_t>(capacity, 1)) {
  const std::size_t count = std::max<std::size_t>(threads, 1);
  threads_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    threads_.emplace_back([this, niceness] {
      LowerOwnPriority(niceness);
      jobs_.run();
    });
  }
}

// Queued jobs are destroyed with jobs_, after the threads have ended.
CpuPool::~CpuPool() {
  jobs_.stop();
  for (std::thread& thread : threads_) thread.join();
}

bool CpuPool::TryReserve() {
  std::size_t pending = pending_.load(std::memory_order_relaxed);
  do {
    if (pending >= capacity_) return false;
  } while (!pending_.compare_exchange_weak(pending, pending + 1, std::memory_order_relaxed));
  return true;
}

void CpuPool::Release() { pending_.fetch_sub(1, std::memory_order_relaxed); }

}  // namespace work
