#include "store/transaction.hpp"

#include <cstring>

#include "store/run.hpp"

namespace store {
namespace asio = boost::asio;

asio::awaitable<Expected<Transaction>> Transaction::Begin(store::Pool& pool,
                                                          std::source_location where) {
  Expected<Lease> lease = co_await pool.Acquire(Purpose::Write);
  if (!lease) co_return lease.Error();
  Outcome outcome = co_await Run(pool, "BEGIN", {}, RunMode::Plain, &**lease, where);
  if (!outcome.done) co_return outcome.done.Error();
  (*lease)->SetFreshTransaction(true);
  co_return Transaction(pool, std::move(*lease));
}

asio::awaitable<Expected<>> Transaction::Commit(std::source_location where) {
  Outcome outcome = co_await Run(*pool_, "COMMIT", {}, RunMode::Commit, &*lease_, where);
  // COMMIT of a transaction that failed earlier answers ROLLBACK, not an error.
  if (outcome.done && outcome.result &&
      std::strcmp(PQcmdStatus(outcome.result.get()), "COMMIT") != 0) {
    co_return failure::Fault("transaction rolled back");
  }
  co_return outcome.done;
}

}  // namespace store
