/*
 * Sends an insert in one of three ways, chosen by its WriteTarget: in a new transaction that names
 * the actor, directly with the target's mode, or in the rider's form after its claim. Each way
 * that reaches the insert ends in InsertedKey, which turns the outcome into a key or an error.
 */
#include "store/write_target.hpp"

#include <fmt/format.h>

#include "store/not_found.hpp"

namespace store {
namespace {

failure::Expected<std::uint64_t> InsertedKey(const Outcome& outcome) {
  if (!outcome.done) return outcome.done.Error();
  // The statement can succeed and still write nothing, so this is checked before row 0 is read.
  if (outcome.rows == 0) return NotFoundError();
  std::uint64_t key = 0;
  // The key must be the first column that the insert returns.
  ReadValue(PQgetvalue(outcome.result.get(), 0, 0), key);
  return key;
}

}  // namespace

InsertStatement::InsertStatement(std::string_view with, std::string_view insert, std::size_t params)
    : with(with),
      insert(insert),
      params(params),
      alone(with.empty() ? std::string(insert) : fmt::format("WITH {} {}", with, insert)) {}

boost::asio::awaitable<failure::Expected<std::uint64_t>> RunInsert(WriteTarget target,
                                                                   const InsertStatement& statement,
                                                                   BoundList params,
                                                                   std::source_location where) {
  InsertRider* rider = target.Rider();
  // The actor counts only for a write of its own; on a caller's connection the transaction has
  // already begun.
  if (rider == nullptr && target.Actor() && target.Connection() == nullptr) {
    // BEGIN, the actor, the insert and COMMIT, still in one round trip.
    failure::Expected<Transaction> tx = co_await Transaction::Begin(target.Pool(), target.Actor());
    if (!tx) co_return tx.Error();
    // Final sends COMMIT along with the insert, so tx needs no Commit call, but it must live until
    // Run is done because it holds the connection.
    const Outcome outcome = co_await Run(target.Pool(), statement.alone, params, RunMode::Final,
                                         tx->Connection(), where);
    co_return InsertedKey(outcome);
  }
  if (rider == nullptr) {
    const Outcome outcome = co_await Run(target.Pool(), statement.alone, params, target.Mode(),
                                         target.Connection(), where);
    co_return InsertedKey(outcome);
  }
  // A target with a rider must also have a connection, which the claim dereferences.
  failure::Expected<InsertRider::Ridden> ridden = rider->Ride(statement, std::move(params));
  if (!ridden) co_return ridden.Error();
  // In a statement of its own, so that a wait for another request holding
  // the rider's row happens there and nowhere else.
  if (failure::Expected<> claimed =
          co_await rider->Claim(target.Pool(), *target.Connection(), where);
      !claimed) {
    co_return claimed.Error();
  }
  const Outcome outcome = co_await Run(target.Pool(), ridden->sql, ridden->params, target.Mode(),
                                       target.Connection(), where);
  // Reported after a failed insert too, as false, but not when Ride or Claim ended the write
  // earlier.
  rider->Written(outcome.done && outcome.rows > 0);
  co_return InsertedKey(outcome);
}

}  // namespace store
