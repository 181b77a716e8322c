#pragma once

#include "store/pool.hpp"
#include "store/run.hpp"
#include "store/transaction.hpp"

namespace store {

// Where a write runs: in a transaction of its own on a pool, or inside the
// caller's transaction, so that it commits together with what the caller
// writes next.
class WriteTarget {
 public:
  WriteTarget(store::Pool& pool) : pool_(&pool) {}  // NOLINT(google-explicit-constructor)
  WriteTarget(Transaction& tx)                      // NOLINT(google-explicit-constructor)
      : pool_(&tx.Pool()), connection_(tx.Connection()) {}

  store::Pool& Pool() const { return *pool_; }
  // The transaction's connection; nullptr for a write of its own.
  store::Connection* Connection() const { return connection_; }
  // How Run sends the write: a write of its own commits on its own.
  RunMode Mode() const { return connection_ != nullptr ? RunMode::Plain : RunMode::Write; }

 private:
  store::Pool* pool_;
  store::Connection* connection_ = nullptr;
};

}  // namespace store
