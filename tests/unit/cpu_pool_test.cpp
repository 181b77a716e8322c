#include "work/cpu_pool.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <utility>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <future>
#include <latch>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/state.hpp"

namespace {

namespace asio = boost::asio;

// The calling thread's own nice value (Linux keeps one per thread).
int OwnNiceness() { return getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())); }

// The nice value of each of `threads` job threads of `pool`, read by a job on
// it. The jobs wait for one another, so every thread takes exactly one.
std::vector<int> NicenessOfEachThread(asio::io_context& loop, work::CpuPool& pool,
                                      std::size_t threads) {
  std::latch allStarted(static_cast<std::ptrdiff_t>(threads));
  std::vector<int> seen;
  for (std::size_t i = 0; i < threads; ++i) {
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
          auto job = [&allStarted] {
            allStarted.arrive_and_wait();
            return OwnNiceness();
          };
          const failure::Expected<int> niceness = co_await pool.Run(std::move(job));
          if (niceness) seen.push_back(*niceness);
        },
        asio::detached);
  }
  loop.run();
  return seen;
}

TEST(CpuPool, RunsJobsOffTheLoopAndResumesOnIt) {
  asio::io_context loop;  // outlives the pool, whose threads post to it
  work::CpuPool pool(2, 8);
  std::thread::id jobThread;
  std::thread::id resumedOn;
  std::optional<int> result;
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        auto job = [&] {
          jobThread = std::this_thread::get_id();
          return 42;
        };
        const failure::Expected<int> ran = co_await pool.Run(std::move(job));
        if (ran) result = *ran;
        resumedOn = std::this_thread::get_id();
      },
      asio::detached);
  loop.run();
  EXPECT_EQ(result, 42);
  EXPECT_NE(jobThread, std::this_thread::get_id());
  EXPECT_EQ(resumedOn, std::this_thread::get_id());
  EXPECT_EQ(pool.Pending(), 0U);
}

TEST(CpuPool, RefusesJobsBeyondItsCapacityAndTakesThemAgainWhenFree) {
  asio::io_context loop;
  work::CpuPool pool(1, 2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<std::optional<bool>> outcomes(3);
  for (auto& outcome : outcomes) {
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
          auto job = [released] {
            released.wait();
            return true;
          };
          const failure::Expected<bool> ran = co_await pool.Run(std::move(job));
          // Refused as busy: recorded as false.
          outcome = ran ? *ran : !ran.Error().Is(failure::Kind::Busy);
        },
        asio::detached);
  }
  // Let all three ask; the third finds two jobs pending and is refused at once.
  loop.poll();
  EXPECT_EQ(outcomes[2], false);
  EXPECT_EQ(pool.Pending(), 2U);
  release.set_value();
  loop.run();
  EXPECT_EQ(outcomes[0], true);
  EXPECT_EQ(outcomes[1], true);
  EXPECT_EQ(pool.Pending(), 0U);
}

TEST(CpuPool, RunsItsThreadsBelowThePriorityOfTheThreadThatMadeIt) {
  const int loopNiceness = OwnNiceness();
  asio::io_context loop;
  work::CpuPool pool(2, 8, 5);
  const int expected = std::min(loopNiceness + 5, 19);
  EXPECT_EQ(NicenessOfEachThread(loop, pool, 2), (std::vector<int>{expected, expected}));
  // Only the pool's threads: the thread that made it keeps its priority.
  EXPECT_EQ(OwnNiceness(), loopNiceness);
}

TEST(CpuPool, TheServicesHashingRunsBelowItsEventLoops) {
  const int loopNiceness = OwnNiceness();
  if (loopNiceness >= 19) GTEST_SKIP() << "already at the lowest priority";
  asio::io_context loop;
  const store::Database database;
  service::State state(service::PlanLoops(2, std::nullopt, std::nullopt), database, "secret");
  const std::vector<int> seen = NicenessOfEachThread(loop, state.Cpu(), 2);
  ASSERT_EQ(seen.size(), 2U);
  for (const int niceness : seen) {
    EXPECT_GT(niceness, loopNiceness);
  }
}

}  // namespace
