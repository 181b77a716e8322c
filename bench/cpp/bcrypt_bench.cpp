// The raw bcrypt rate of this machine at the service's cost: one thread per
// core checking a password for a fixed time. Prints "checks/s=<rate>".
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "crypto/bcrypt.hpp"

int main(int argc, char** argv) {
  // Text that atoi can't read as a number gives 0, so the run then ends almost at once.
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  // hardware_concurrency may return 0 when the count is unknown; the max keeps at least one
  // worker.
  const unsigned threads = std::max(1U, std::thread::hardware_concurrency());
  const auto hash = crypto::HashPassword("bench-password");
  if (!hash) return 1;

  std::atomic<bool> stop{false};
  std::atomic<long> checks{0};
  std::vector<std::thread> workers;
  const auto started = std::chrono::steady_clock::now();
  for (unsigned i = 0; i < threads; ++i) {
    workers.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        // A failed check ends the process, so the count holds successful checks only.
        if (!crypto::CheckPassword(*hash, "bench-password")) std::abort();
        checks.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& worker : workers) worker.join();
  // Read after the joins: each worker finishes and counts the check it was in when stop was set,
  // so that extra time belongs in the divisor.
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("threads=%u checks=%ld seconds=%.2f checks/s=%.1f\n", threads, checks.load(), elapsed,
              static_cast<double>(checks.load()) / elapsed);
  return 0;
}
