#include "work/cpu_pool.hpp"

#include <algorithm>

namespace work {

CpuPool::CpuPool(std::size_t threads, std::size_t capacity)
    : threads_(std::max<std::size_t>(threads, 1)), capacity_(std::max<std::size_t>(capacity, 1)) {}

CpuPool::~CpuPool() {
  threads_.stop();
  threads_.join();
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
