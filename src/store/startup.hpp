#pragma once

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>

#include "store/database.hpp"

namespace store {

// Runs a coroutine to completion on the calling thread, on `context`.
template <class T>
T RunToCompletion(boost::asio::io_context& context, boost::asio::awaitable<T> operation) {
  T outcome{};
  std::exception_ptr failure;
  boost::asio::co_spawn(context, std::move(operation), [&](std::exception_ptr error, T value) {
    failure = std::move(error);
    outcome = std::move(value);
  });
  context.run();
  if (failure) std::rethrow_exception(failure);
  return outcome;
}

// Runs one store operation to completion on the start-up thread, before the
// event loops exist, with a single connection of its own.
template <class T>
T RunAtStartup(boost::asio::awaitable<T> operation) {
  boost::asio::io_context context;
  store::ProcessDatabase().AttachLoop(context.get_executor(), 1);
  T outcome = RunToCompletion(context, std::move(operation));
  store::ProcessDatabase().DetachLoop();
  return outcome;
}

}  // namespace store
