#include "work/cpu_pool.hpp"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;

TEST(CpuPool, RunsJobsOffTheLoopAndResumesOnIt) {
  work::CpuPool pool(2, 8);
  asio::io_context loop;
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
        result = co_await pool.Run(std::move(job));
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
  work::CpuPool pool(1, 2);
  asio::io_context loop;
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
          outcome = co_await pool.Run(std::move(job));
          if (!outcome) outcome = false;  // refused: recorded as false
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

}  // namespace
