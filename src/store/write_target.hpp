#pragma once

#include <functional>
#include <optional>
#include <string>

#include "models/idempotency_key.hpp"
#include "store/pg/values.hpp"
#include "store/pool.hpp"
#include "store/run.hpp"
#include "store/transaction.hpp"

namespace store {

// What claiming an Idempotency-Key found (see ClaimKey).
enum class KeyClaim {
  Claimed,        // the key's row is the transaction's until it ends
  KeptFirst,      // another request kept the key and committed since it was looked up
  HeldElsewhere,  // another request holds the key's row still, past the lock time-out
};

// An Idempotency-Key to keep with the record a write creates. The write
// claims its row first in the same transaction (store::ClaimKey); then the
// write's own statement fills in the answer and commits: never a record
// without its key nor a key without its record.
struct KeyToKeep {
  models::IdempotencyKey key;  // Scope, CreatedAt and RequestHash
  // The answer the record is going to get, written with the record as it
  // stands before the write, whose ID is still 0; the kept answer has the
  // record's ID in its place.
  std::function<std::string()> answer;
  bool kept = false;                // set once committed
  std::optional<KeyClaim> claim{};  // set once the write tried to claim the key
};

// Where a write runs: in a transaction of its own on a pool, or inside the
// caller's transaction, so that it commits together with what the caller
// writes next; or, with a key to keep, as the caller's transaction's last
// statement, which commits it.
class WriteTarget {
 public:
  WriteTarget(store::Pool& pool) : pool_(&pool) {}  // NOLINT(google-explicit-constructor)
  WriteTarget(Transaction& tx,                      // NOLINT(google-explicit-constructor)
              KeyToKeep* keep = nullptr)
      : pool_(&tx.Pool()), connection_(tx.Connection()), keep_(keep) {}
  // Inside the transaction on `connection` when there is one.
  WriteTarget(store::Pool& pool, store::Connection* connection)
      : pool_(&pool), connection_(connection) {}

  store::Pool& Pool() const { return *pool_; }
  // The transaction's connection; nullptr for a write of its own.
  store::Connection* Connection() const { return connection_; }
  KeyToKeep* Keeping() const { return keep_; }
  // How Run sends the write: a write of its own commits on its own, and so
  // does one that keeps a key.
  RunMode Mode() const {
    if (keep_ != nullptr) return RunMode::Final;
    return connection_ != nullptr ? RunMode::Plain : RunMode::Write;
  }

 private:
  store::Pool* pool_;
  store::Connection* connection_ = nullptr;
  KeyToKeep* keep_ = nullptr;
};

// An INSERT ... RETURNING "id" of `params` parameters, after the common
// tables `with` (which may be empty), as sent alone and as sent keeping a
// key: the second fills in the claimed key's answer with the record it
// creates, from three more parameters (the key's scope, and the answer's
// text before and after the ID), and gives the record's "id" all the same.
struct InsertStatement {
  InsertStatement(std::string_view with, std::string_view insert, std::size_t params);
  std::string alone;
  std::string keeping;
};

// Runs the insert with `params` through `target`, keeping its key when it
// has one; gives the inserted record's key, or "record not found" when the
// insert wrote no row.
boost::asio::awaitable<failure::Expected<std::uint64_t>> RunInsert(WriteTarget target,
                                                                   const InsertStatement& statement,
                                                                   BoundList params,
                                                                   std::source_location where);

}  // namespace store
