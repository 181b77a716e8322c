#pragma once

#include <utility>

#include <atomic>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "failure/expected.hpp"

namespace work {
namespace detail {

template <class T>
struct ExpectedOf {
  using Type = failure::Expected<T>;
};
template <class T>
struct ExpectedOf<failure::Expected<T>> {
  using Type = failure::Expected<T>;
};
template <class T>
using AsExpected = typename ExpectedOf<T>::Type;

}  // namespace detail

// Threads for CPU-heavy work (password hashing) that must not hold up an
// event loop. A job's caller is resumed on its own loop with the result. The
// number of jobs queued or running is bounded: past it a job is refused at
// once, so an overload answers "busy" instead of building an endless queue.
//
// The threads run `niceness` steps below the priority of the thread that made
// the pool (at most to nice 19): they take only the CPU the event loops leave,
// so a flood of hashing cannot slow the light requests. Not SCHED_IDLE, which
// would let a busy loop starve them outright.
class CpuPool {
 public:
  CpuPool(std::size_t threads, std::size_t capacity, int niceness = 0);
  CpuPool(const CpuPool&) = delete;
  CpuPool& operator=(const CpuPool&) = delete;
  // Waits for the jobs running; those still queued are dropped unrun, and
  // their callers' coroutines destroyed, on the calling thread.
  ~CpuPool();

  // The job's result, or a Kind::Busy failure when the pool is full. A job
  // may itself give an Expected, which comes back as it is.
  template <class Job, class Result = std::invoke_result_t<Job&>>
  boost::asio::awaitable<detail::AsExpected<Result>> Run(Job job) {
    if (!TryReserve())
      co_return failure::Failure{failure::Kind::Busy, "the CPU work queue is full"};
    // Named for g++ 12 (docs/ARCHITECTURE.md, "Coroutines and g++ 12").
    auto initiation = [this](auto handler, Job job) {
      boost::asio::post(
          jobs_, [this, job = std::move(job), handler = std::move(handler)]() mutable {
            Result result = job();
            Release();
            const auto home = boost::asio::get_associated_executor(handler);
            boost::asio::post(home,
                              [handler = std::move(handler), result = std::move(result)]() mutable {
                                std::move(handler)(std::move(result));
                              });
          });
    };
    Result result =
        co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(Result)>(
            std::move(initiation), boost::asio::use_awaitable, std::move(job));
    co_return result;
  }

  // Runs a job whose result nobody waits for; false, running nothing, when
  // the pool is full.
  template <class Job>
  bool Post(Job job) {
    if (!TryReserve()) return false;
    boost::asio::post(jobs_, [this, job = std::move(job)]() mutable {
      job();
      Release();
    });
    return true;
  }

  std::size_t Pending() const { return pending_.load(std::memory_order_relaxed); }

 private:
  bool TryReserve();
  void Release();

  boost::asio::io_context jobs_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keepRunning_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> pending_{0};
  std::size_t capacity_;
};

}  // namespace work
