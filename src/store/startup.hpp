#pragma once

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <memory>
#include <optional>

#include "store/database.hpp"

namespace store {

// Runs a coroutine to completion on the calling thread, on `context`. The
// context may keep other work (a pool watching its idle connections), so it
// is stopped when the coroutine is done rather than left to run dry.
template <class T>
T RunToCompletion(boost::asio::io_context& context, boost::asio::awaitable<T> operation) {
  std::optional<T> outcome;
  std::exception_ptr failure;
  boost::asio::co_spawn(context, std::move(operation), [&](std::exception_ptr error, T value) {
    failure = std::move(error);
    if (!failure) outcome.emplace(std::move(value));
    context.stop();
  });
  context.restart();
  context.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*outcome);
}

// Runs one store operation of `database` to completion on the start-up
// thread, before the event loops exist, on a pool of its own that
// `operation(pool)` is handed.
template <class Operation>
auto RunAtStartup(const Database& database, Operation operation) {
  std::unique_ptr<Pool> pool;  // declared first: it must outlive the context
  boost::asio::io_context context;
  pool = database.OpenPool(context.get_executor(), 1);
  const PoolCloser closer(*pool);
  return RunToCompletion(context, operation(*pool));
}

}  // namespace store
