#include "store/transaction.hpp"

#include <cstring>
#include <string>

#include "store/run.hpp"

namespace store {
namespace asio = boost::asio;

asio::awaitable<failure::Expected<Transaction>> Transaction::Begin(
    store::Pool& pool, std::optional<std::uint64_t> actor) {
  failure::Expected<Lease> lease = co_await pool.Acquire(Purpose::Write);
  if (!lease) co_return lease.Error();
  (*lease)->SetBeginPending(true);
  (*lease)->SetBeginActor(actor ? std::to_string(*actor) : std::string());
  co_return Transaction(pool, std::move(*lease));
}

asio::awaitable<failure::Expected<>> Transaction::Commit(std::source_location where) {
  // Nothing was sent, so there is nothing to commit.
  if (lease_->BeginPending()) {
    lease_->SetBeginPending(false);
    co_return failure::Expected<>();
  }
  Outcome outcome = co_await Run(*pool_, "COMMIT", {}, RunMode::Commit, &*lease_, where);
  // COMMIT of a transaction that failed earlier answers ROLLBACK, not an error.
  if (outcome.done && outcome.result &&
      std::strcmp(PQcmdStatus(outcome.result.get()), "COMMIT") != 0) {
    co_return failure::Fault("transaction rolled back");
  }
  co_return outcome.done;
}

}  // namespace store
