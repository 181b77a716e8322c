#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "failure/expected.hpp"
#include "store/pg/values.hpp"
#include "store/pool.hpp"
#include "store/run.hpp"
#include "store/transaction.hpp"

namespace store {

struct InsertStatement;

// What the insert of a record carries when something else commits with it
// (an Idempotency-Key kept with its answer: idempotency::KeyToKeep). The
// rider claims its own row first, in a statement of its own in the write's
// transaction; then the insert goes out in the rider's form of it, which
// writes both and commits: never the record without the rider's row nor the
// row without its record.
class InsertRider {
 public:
  // The insert as it goes out with the rider, and its parameters.
  struct Ridden {
    std::string sql;
    BoundList params;
  };

  // Before the insert, in the transaction on `tx`; a failure ends the write.
  virtual boost::asio::awaitable<failure::Expected<>> Claim(Pool& pool, Connection& tx,
                                                            std::source_location where) = 0;
  // `insert` in the rider's form, with `params` (the insert's own) and the
  // rider's after them.
  virtual failure::Expected<Ridden> Ride(const InsertStatement& insert, BoundList params) = 0;
  // Whether the ridden statement wrote the record, and so the rider's row.
  virtual void Written(bool written) = 0;

 protected:
  ~InsertRider() = default;
};

// Where a write runs: in a transaction of its own on a pool, or inside the
// caller's transaction, so that it commits together with what the caller
// writes next; or, with a rider on its insert, as the caller's transaction's
// last statement, which commits it.
class WriteTarget {
 public:
  WriteTarget(store::Pool& pool) : pool_(&pool) {}  // NOLINT(google-explicit-constructor)
  WriteTarget(Transaction& tx,                      // NOLINT(google-explicit-constructor)
              InsertRider* rider = nullptr)
      : pool_(&tx.Pool()), connection_(tx.Connection()), rider_(rider) {}
  // Inside the transaction on `connection` when there is one, with `rider`
  // on its insert when given.
  WriteTarget(store::Pool& pool, store::Connection* connection, InsertRider* rider = nullptr)
      : pool_(&pool), connection_(connection), rider_(rider) {}

  // A write of its own recorded for `actor` (see Transaction::Begin): it
  // goes out in a transaction that names its actor.
  WriteTarget ActingFor(std::optional<std::uint64_t> actor) const {
    WriteTarget acting = *this;
    acting.actor_ = actor;
    return acting;
  }
  std::optional<std::uint64_t> Actor() const { return actor_; }

  store::Pool& Pool() const { return *pool_; }
  // The transaction's connection; nullptr for a write of its own.
  store::Connection* Connection() const { return connection_; }
  InsertRider* Rider() const { return rider_; }
  // How Run sends the write: a write of its own commits on its own, and so
  // does one with a rider.
  RunMode Mode() const {
    if (rider_ != nullptr) return RunMode::Final;
    return connection_ != nullptr ? RunMode::Plain : RunMode::Write;
  }

 private:
  store::Pool* pool_;
  store::Connection* connection_ = nullptr;
  InsertRider* rider_ = nullptr;
  std::optional<std::uint64_t> actor_;
};

// An INSERT ... RETURNING "id" of `params` parameters, after the common
// tables `with` (which may be empty): `alone` as sent on its own, and its
// parts, from which a rider builds its form of it.
struct InsertStatement {
  InsertStatement(std::string_view with, std::string_view insert, std::size_t params);
  std::string with;
  std::string insert;
  std::size_t params;
  std::string alone;
};

// Runs the insert with `params` through `target`, in its rider's form when
// it has one (asked for before the claim, so a write that cannot ride claims
// nothing); gives the inserted record's key, or "record not found" when the
// insert wrote no row.
boost::asio::awaitable<failure::Expected<std::uint64_t>> RunInsert(WriteTarget target,
                                                                   const InsertStatement& statement,
                                                                   BoundList params,
                                                                   std::source_location where);

}  // namespace store
