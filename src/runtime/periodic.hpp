#pragma once

#include <utility>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>

namespace runtime {

// Runs `pass()`, a coroutine, on the calling loop `first` after the start and
// then `interval` after each pass ends, until `draining` is set. Background
// work of a loop (purges, health checks) that requests never wait on.
template <class Pass>
boost::asio::awaitable<void> Periodically(std::chrono::steady_clock::duration first,
                                          std::chrono::steady_clock::duration interval,
                                          const std::atomic<bool>& draining, Pass pass) {
  namespace asio = boost::asio;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::chrono::steady_clock::duration wait = first;
  while (!draining) {
    timer.expires_after(wait);
    boost::system::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    if (draining) co_return;
    co_await pass();
    wait = interval;
  }
}

// Deletes rows that outlived their use, in passes run as Periodically runs
// them. A pass calls `deleteBatch()`, a coroutine that deletes at most `batch`
// rows and gives how many went, until a batch comes back short or fails, or
// `draining` is set. A failure ends the pass (the store log has it) and the
// next pass tries again. Each batch is a statement of its own, so requests
// find the table free between them.
template <class DeleteBatch>
boost::asio::awaitable<void> PurgeInBatches(std::chrono::steady_clock::duration first,
                                            std::chrono::steady_clock::duration interval,
                                            std::int64_t batch, const std::atomic<bool>& draining,
                                            DeleteBatch deleteBatch) {
  const auto pass = [&]() -> boost::asio::awaitable<void> {
    while (!draining) {
      const auto deleted = co_await deleteBatch();
      if (!deleted || *deleted < batch) co_return;
    }
  };
  co_await Periodically(first, interval, draining, pass);
}

}  // namespace runtime
