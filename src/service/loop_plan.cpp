/*
 * Sizes the service from the CPU count and the settings: PlanLoops fixes the totals, ShareOf deals
 * the connections out by loop index, and Describe words the result.
 */
#include "service/loop_plan.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "store/database.hpp"

namespace service {

std::size_t LoopPlan::ShareOf(std::size_t index) const {
  // With 17 connections over 4 loops, loop 0 gets 5 and the others 4.
  return connections / loops + (index < connections % loops ? 1 : 0);
}

std::string LoopPlan::Describe() const {
  std::string line = fmt::format(
      "Serving with {} event loop{}, {} hashing thread{} and at most {} database connections",
      loops, loops == 1 ? "" : "s", hashingThreads, hashingThreads == 1 ? "" : "s", connections);
  if (loops < loopsAsked) {
    line += fmt::format(" ({} loops asked for; {} connections give two each to {})", loopsAsked,
                        connections, loops);
  }
  return line + "\n";
}

LoopPlan PlanLoops(std::size_t cpus, std::optional<std::size_t> eventLoops,
                   std::optional<std::size_t> poolSize) {
  LoopPlan plan;
  plan.hashingThreads = std::max<std::size_t>(cpus, 1);
  plan.loopsAsked = std::max<std::size_t>(eventLoops.value_or(cpus), 1);
  plan.connections =
      std::max(poolSize.value_or(
                   std::max(kDefaultConnections, store::kMinConnectionsPerLoop * plan.loopsAsked)),
               store::kMinConnectionsPerLoop);
  // At least 1, since connections was raised to one loop's minimum above; 8 loops asked for with
  // 10 connections come to 5.
  plan.loops = std::min(plan.loopsAsked, plan.connections / store::kMinConnectionsPerLoop);
  return plan;
}

}  // namespace service
