#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "failure/expected.hpp"
#include "store/transaction.hpp"
#include "store/write_target.hpp"

namespace store {

// Runs `write(target)`, a coroutine, in a transaction that follows a write
// through `target` that found nothing to do, and commits it: the write's own
// transaction ended with it. Where the target carries a rider (a kept key),
// the write's last statement, ridden, commits it on the same connection, and
// `write` is handed a target with the same rider; where the target is the
// pool, a transaction is begun for it. Inside a caller's open transaction,
// `write` simply runs in it and the caller commits.
template <class Write>
boost::asio::awaitable<failure::Expected<>> InNextTransaction(const WriteTarget& target,
                                                              Write write) {
  Connection* connection = target.Connection();
  if (connection != nullptr && target.Rider() != nullptr) {
    connection->SetBeginPending(true);
    co_return co_await write(WriteTarget(target.Pool(), connection, target.Rider()));
  }
  if (connection != nullptr) co_return co_await write(target);
  auto tx = co_await Transaction::Begin(target.Pool(), target.Actor());
  if (!tx) co_return tx.Error();
  if (failure::Expected<> written = co_await write(WriteTarget(*tx)); !written) co_return written;
  co_return co_await tx->Commit();
}

// Runs `write(target)` in a transaction: the target's own when it has one,
// else one begun for it and committed after.
template <class Write>
boost::asio::awaitable<failure::Expected<>> InTransaction(const WriteTarget& target, Write write) {
  if (target.Connection() != nullptr) co_return co_await write(target);
  auto tx = co_await Transaction::Begin(target.Pool(), target.Actor());
  if (!tx) co_return tx.Error();
  if (failure::Expected<> written = co_await write(WriteTarget(*tx)); !written) co_return written;
  co_return co_await tx->Commit();
}

}  // namespace store
