#include "work/cpu_pool.hpp"

#include <algorithm>
#include <thread>

namespace work {

CpuPool::CpuPool(std::size_t threads, std::size_t capacity)
    : threads_(std::max<std::size_t>(threads, 1)), capacity_(std::max<std::size_t>(capacity, 1)) {}

CpuPool::~CpuPool() { threads_.join(); }

bool CpuPool::TryReserve() {
  std::size_t pending = pending_.load(std::memory_order_relaxed);
  do {
    if (pending >= capacity_) return false;
  } while (!pending_.compare_exchange_weak(pending, pending + 1, std::memory_order_relaxed));
  return true;
}

void CpuPool::Release() { pending_.fetch_sub(1, std::memory_order_relaxed); }

CpuPool& Cpu() {
  // About four seconds of bcrypt per thread: enough that clients who gave up
  // and came back (their abandoned jobs still run) don't find it full, short
  // enough that a waiting login is still worth answering.
  constexpr std::size_t kJobsPerThread = 128;
  static const std::size_t threads = std::max(1U, std::thread::hardware_concurrency());
  // Never destroyed: jobs may still finish while the process exits.
  static CpuPool* const pool = new CpuPool(threads, threads * kJobsPerThread);
  return *pool;
}

}  // namespace work
