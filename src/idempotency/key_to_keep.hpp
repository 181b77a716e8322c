#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <source_location>
#include <string>

#include "failure/expected.hpp"
#include "models/idempotency_key.hpp"
#include "store/pool.hpp"
#include "store/write_target.hpp"

namespace idempotency {

// What claiming an Idempotency-Key found.
enum class KeyClaim {
  Claimed,        // the key's row is the transaction's until it ends
  KeptFirst,      // another request kept the key and committed since it was looked up
  HeldElsewhere,  // another request holds the key's row still, past the lock time-out
};

// An Idempotency-Key to keep with the record a write creates, riding on the
// record's insert. The write claims the key's row first in the same
// transaction (Claim); then the write's own statement fills in the answer and
// commits: never a record without its key nor a key without its record.
class KeyToKeep final : public store::InsertRider {
 public:
  explicit KeyToKeep(models::IdempotencyKey key) : key_(std::move(key)) {}

  // The answer the record is going to get, written with the record as it
  // stands before the write, whose ID is still 0; the kept answer has the
  // record's ID in its place.
  std::function<std::string()> answer;

  bool Kept() const { return kept_; }
  // Set once the write tried to claim the key.
  std::optional<KeyClaim> ClaimFound() const { return claim_; }

  // Inserts the key's row, its answer still to come, in the transaction on
  // `tx`, and keeps what it found; fails with the statement's own failure
  // when it did not claim it. A request holding the same key makes it wait
  // for it, so only a lock time-out here means another request with the key
  // is in progress; one on any row the write needs later is the write's own.
  boost::asio::awaitable<failure::Expected<>> Claim(store::Pool& pool, store::Connection& tx,
                                                    std::source_location where) override;
  // The insert that also fills in the claimed key's answer with the record
  // it creates, from three more parameters (the key's scope, and the
  // answer's text before and after the ID), and gives the record's "id" all
  // the same; a Fault when the answer does not begin with the record's ID.
  failure::Expected<Ridden> Ride(const store::InsertStatement& insert,
                                 store::BoundList params) override;
  void Written(bool written) override { kept_ = written; }

 private:
  models::IdempotencyKey key_;  // Scope, CreatedAt and RequestHash
  bool kept_ = false;
  std::optional<KeyClaim> claim_{};
};

}  // namespace idempotency
