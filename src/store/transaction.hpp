#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <source_location>

#include "store/error.hpp"
#include "store/pool.hpp"

namespace store {

// One connection held from BEGIN to COMMIT. A transaction that ends without
// Commit is rolled back when its connection goes back to the pool.
class Transaction {
 public:
  static boost::asio::awaitable<std::optional<Transaction>> Begin(
      Error* error, std::source_location where = std::source_location::current());

  boost::asio::awaitable<Error> Commit(
      std::source_location where = std::source_location::current());

  store::Connection* Connection() const { return &*lease_; }

 private:
  explicit Transaction(Lease lease) : lease_(std::move(lease)) {}
  Lease lease_;
};

}  // namespace store
