#include "store/transaction.hpp"

#include <cstring>

#include "store/database.hpp"
#include "store/run.hpp"

namespace store {
namespace asio = boost::asio;

asio::awaitable<std::optional<Transaction>> Transaction::Begin(Error* error,
                                                               std::source_location where) {
  StoreError acquireError;
  std::optional<Lease> lease = co_await LocalPool().Acquire(Purpose::Write, &acquireError);
  if (!lease) {
    *error = std::move(acquireError);
    co_return std::nullopt;
  }
  Outcome outcome = co_await Run("BEGIN", {}, RunMode::Plain, &**lease, where);
  if (outcome.error) {
    *error = outcome.error;
    co_return std::nullopt;
  }
  (*lease)->SetFreshTransaction(true);
  co_return Transaction(std::move(*lease));
}

asio::awaitable<Error> Transaction::Commit(std::source_location where) {
  Outcome outcome = co_await Run("COMMIT", {}, RunMode::Commit, &*lease_, where);
  // COMMIT of a transaction that failed earlier answers ROLLBACK, not an error.
  if (!outcome.error && outcome.result &&
      std::strcmp(PQcmdStatus(outcome.result.get()), "COMMIT") != 0) {
    outcome.error = StoreError{"transaction rolled back"};
  }
  co_return outcome.error;
}

}  // namespace store
