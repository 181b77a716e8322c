#include "metrics/registry.hpp"

#include <memory>
#include <mutex>

namespace metrics {
namespace {

thread_local LoopMetrics* localMetrics = nullptr;

// Touched when a loop starts and on scrapes, never on the request path.
std::mutex registryMutex;
// Never freed: a scrape may still be reading it while the process exits.
auto* registered = new std::vector<RegisteredLoop>();

}  // namespace

void AttachLoop(boost::asio::any_io_executor executor, LoopMetrics& counters) {
  localMetrics = &counters;
  const std::scoped_lock lock(registryMutex);
  registered->push_back({std::move(executor), &counters});
}

void DetachLoop() {
  const std::scoped_lock lock(registryMutex);
  std::erase_if(*registered,
                [](const RegisteredLoop& loop) { return loop.metrics == localMetrics; });
  localMetrics = nullptr;
}

LoopMetrics* Local() { return localMetrics; }

std::vector<RegisteredLoop> Loops() {
  const std::scoped_lock lock(registryMutex);
  return *registered;
}

}  // namespace metrics
