#include "metrics/registry.hpp"

#include <memory>
#include <mutex>

namespace metrics {
namespace {

thread_local LoopMetrics* localMetrics = nullptr;

// Touched when a loop starts and on scrapes, never on the request path.
std::mutex registryMutex;
// Never freed: loops may still count while the process exits.
auto* registered = new std::vector<RegisteredLoop>();

}  // namespace

void AttachLoop(boost::asio::any_io_executor executor) {
  auto* metrics = new LoopMetrics();  // lives as long as the process, like the loop's pool
  localMetrics = metrics;
  const std::scoped_lock lock(registryMutex);
  registered->push_back({std::move(executor), metrics});
}

LoopMetrics* Local() { return localMetrics; }

std::vector<RegisteredLoop> Loops() {
  const std::scoped_lock lock(registryMutex);
  return *registered;
}

}  // namespace metrics
