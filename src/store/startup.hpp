#pragma once

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>

#include "config/db.hpp"

namespace store {

// Runs one store operation to completion on the start-up thread, before the
// event loops exist, with a single connection of its own.
template <class T>
T RunAtStartup(boost::asio::awaitable<T> operation) {
  boost::asio::io_context context;
  config::DB.AttachLoop(context.get_executor(), 1);
  T outcome{};
  std::exception_ptr failure;
  boost::asio::co_spawn(context, std::move(operation), [&](std::exception_ptr error, T value) {
    failure = error;
    outcome = std::move(value);
  });
  context.run();
  config::DB.DetachLoop();
  if (failure) std::rethrow_exception(failure);
  return outcome;
}

}  // namespace store
