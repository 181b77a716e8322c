// The number of event loops follows the CPUs the process may use, or
// EVENT_LOOPS, and the hashing threads follow the CPUs.

#include <sched.h>

#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../allowed_cpus.hpp"

#include "harness.hpp"
#include "metric_value.hpp"

namespace {

using namespace std::chrono_literals;
using itest::Http;

// Sets the calling thread's CPUs for its lifetime, as taskset would for a
// process started from it; the old mask comes back at the end.
class Pinned {
 public:
  explicit Pinned(const std::vector<int>& cpus) {
    EXPECT_EQ(sched_getaffinity(0, sizeof old_, &old_), 0);
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const int cpu : cpus) CPU_SET(cpu, &set);
    EXPECT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
  }
  ~Pinned() { sched_setaffinity(0, sizeof old_, &old_); }
  Pinned(const Pinned&) = delete;
  Pinned& operator=(const Pinned&) = delete;

 private:
  cpu_set_t old_{};
};

// The loops serving: a lookup on each of more connections than there are
// loops opens the reader of every loop they were dealt to (in turn), and each
// open reader counts as a connection in use.
double ServingLoops() {
  std::deque<Http> clients;
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back().Request("GET", "/flights/1");
  }
  // The first loop's purges borrow a connection a second after start: past that.
  std::this_thread::sleep_for(1500ms);
  Http metrics;
  return itest::MetricValue(metrics.Request("GET", "/metrics").body, "db_pool_connections_in_use");
}

struct LoopsCase {
  std::string name;
  std::size_t cpus;
  itest::Vars settings;
  double loops;
  std::string line;
};

TEST(EventLoops, FollowTheCpusTheProcessMayUseOrEventLoops) {
  SKIP_VIA_CLUSTER("the cluster's instances are not started from the test");
  const std::vector<int> allowed = testcpus::AllowedCpus();
  if (allowed.size() < 4) GTEST_SKIP() << "fewer than four CPUs to pin to";
  const std::vector<LoopsCase> cases = {
      {"pinned to two CPUs",
       2,
       {},
       2,
       "Serving with 2 event loops, 2 hashing threads and at most 16 database connections"},
      {"EVENT_LOOPS above the CPUs",
       2,
       {{"EVENT_LOOPS", "3"}},
       3,
       "Serving with 3 event loops, 2 hashing threads and at most 16 database connections"},
      {"EVENT_LOOPS below them, with a bound",
       4,
       {{"EVENT_LOOPS", "1"}, {"DB_POOL_SIZE", "3"}},
       1,
       "Serving with 1 event loop, 4 hashing threads and at most 3 database connections"},
      {"a bound that gives two each to fewer",
       4,
       {{"DB_POOL_SIZE", "5"}},
       2,
       "Serving with 2 event loops, 4 hashing threads and at most 5 database connections (4 loops "
       "asked for; 5 connections give two each to 2)"},
  };
  for (const LoopsCase& c : cases) {
    SCOPED_TRACE(c.name);
    itest::Database database;
    itest::ServiceOptions options;
    options.dotenv = itest::ServiceSettings(database);
    // The sweep of overdue holds borrows a connection twice a second, which
    // the count of connections in use would take for one more loop's.
    (*options.dotenv)["HOLD_SWEEPER"] = "off";
    for (const auto& [name, value] : c.settings) (*options.dotenv)[name] = value;
    options.environment = {{"SERVICE_MODE", "release"}};
    std::optional<itest::Service> service;
    {
      const Pinned pinned(std::vector<int>(allowed.begin(), allowed.begin() + c.cpus));
      service.emplace(options);
    }
    ASSERT_TRUE(service->Running()) << service->Stderr();
    EXPECT_NE(service->Stdout().find(c.line + "\n"), std::string::npos) << service->Stdout();
    EXPECT_EQ(ServingLoops(), c.loops);
  }
}

}  // namespace
