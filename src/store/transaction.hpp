#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <source_location>

#include "failure/expected.hpp"
#include "store/pool.hpp"

namespace store {

// One connection of `pool` held from BEGIN to COMMIT. BEGIN goes out with the
// first statement and, with RunMode::Final, COMMIT with the last. A
// transaction that ends without Commit is rolled back when its connection
// goes back to the pool.
class Transaction {
 public:
  // Takes a connection of the pool; fails only when none comes in time.
  // `actor`, the caller whose token was checked, is who the transaction's
  // changes are recorded for in the event log; none for open routes and the
  // service's own work.
  static boost::asio::awaitable<failure::Expected<Transaction>> Begin(
      Pool& pool, std::optional<std::uint64_t> actor = std::nullopt);

  boost::asio::awaitable<failure::Expected<>> Commit(
      std::source_location where = std::source_location::current());

  store::Connection* Connection() const { return &*lease_; }
  store::Pool& Pool() const { return *pool_; }

 private:
  Transaction(store::Pool& pool, Lease lease) : pool_(&pool), lease_(std::move(lease)) {}
  store::Pool* pool_;
  Lease lease_;
};

}  // namespace store
