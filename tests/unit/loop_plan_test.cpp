/*
 * Checks how service::PlanLoops turns a CPU count, an optional number of event loops and an
 * optional connection bound into a plan. The table test compares the numbers of the plan and adds
 * up the share of each loop; the other test compares the sentence Describe makes of them.
 */
#include "service/loop_plan.hpp"

#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(LoopPlan, LoopsFollowTheCpusAndConnectionsStayWithinTheBound) {
  struct Case {
    std::string name;
    std::size_t cpus;
    std::optional<std::size_t> eventLoops;
    std::optional<std::size_t> poolSize;
    std::size_t loops;
    std::size_t connections;
    std::vector<std::size_t> shares;
  };
  // An empty {} means the setting is not given. The rows fit this sum: the loops asked for are
  // EVENT_LOOPS or else the CPUs; the connections are the bound, or else twice those loops but at
  // least 16; the loops run are cut to half the connections. With 4 CPUs and a bound of 7, 7 / 2
  // gives 3 loops sharing 3, 2 and 2.
  const std::vector<Case> cases = {
      {"unset on 4 CPUs: 16, four a loop", 4, {}, {}, 4, 16, {4, 4, 4, 4}},
      {"unset on 15 CPUs: two a loop", 15, {}, {}, 15, 30, std::vector<std::size_t>(15, 2)},
      {"unset on one CPU", 1, {}, {}, 1, 16, {16}},
      {"unset with EVENT_LOOPS: two for each loop asked",
       2,
       10,
       {},
       10,
       20,
       std::vector<std::size_t>(10, 2)},
      {"a bound of 3 runs one loop", 15, {}, 3, 1, 3, {3}},
      {"a bound of 3 under EVENT_LOOPS 8", 4, 8, 3, 1, 3, {3}},
      {"the least bound", 15, {}, 2, 1, 2, {2}},
      {"the remainder goes to the first loops", 4, {}, 7, 3, 7, {3, 2, 2}},
      {"EVENT_LOOPS below the CPUs", 15, 2, 16, 2, 16, {8, 8}},
      {"EVENT_LOOPS above the CPUs", 4, 8, 16, 8, 16, std::vector<std::size_t>(8, 2)},
      {"a large bound on few loops", 2, {}, 1000, 2, 1000, {500, 500}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const service::LoopPlan plan = service::PlanLoops(c.cpus, c.eventLoops, c.poolSize);
    EXPECT_EQ(plan.loops, c.loops);
    // The number asked for is kept even when fewer loops run, as Describe reports both.
    EXPECT_EQ(plan.loopsAsked, c.eventLoops.value_or(c.cpus));
    EXPECT_EQ(plan.connections, c.connections);
    EXPECT_EQ(plan.hashingThreads, c.cpus) << "hashing follows the CPUs, not the loops";
    std::vector<std::size_t> shares;
    for (std::size_t loop = 0; loop < plan.loops; ++loop) shares.push_back(plan.ShareOf(loop));
    EXPECT_EQ(shares, c.shares);
    // The shares must add up to the whole bound, so that no connection is lost or handed out twice
    // in the division.
    EXPECT_EQ(std::accumulate(shares.begin(), shares.end(), std::size_t{0}), plan.connections);
  }
}

TEST(LoopPlan, DescribesWhatRunsAndWhyFewerLoopsThanAsked) {
  EXPECT_EQ(service::PlanLoops(4, {}, {}).Describe(),
            "Serving with 4 event loops, 4 hashing threads and at most 16 database connections\n");
  // The part in brackets appears when loops were cut: 3 connections at two a loop leave 1 of the
  // 8. Counts of one take the singular.
  EXPECT_EQ(service::PlanLoops(1, 8, 3).Describe(),
            "Serving with 1 event loop, 1 hashing thread and at most 3 database connections "
            "(8 loops asked for; 3 connections give two each to 1)\n");
}

}  // namespace
