#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <source_location>
#include <string>

#include "models/idempotency_key.hpp"
#include "store/error.hpp"
#include "store/pool.hpp"
#include "store/transaction.hpp"

// The answers kept for Idempotency-Keys. A request claims its key's row in
// its transaction first, and the statement that writes its record fills in
// the answer and commits (see KeyToKeep).
namespace store {

// What claiming a key found.
enum class KeyClaim {
  Claimed,        // the key's row is the transaction's until it ends
  KeptFirst,      // another request kept the key and committed since it was looked up
  HeldElsewhere,  // another request holds the key's row still, past the lock time-out
};

// Inserts the key's row, its answer still to come, as `tx`'s first
// statement. A request holding the same key makes it wait for it, so only a
// lock time-out here means another request with the key is in progress; one
// on any row the write needs later is the write's own.
boost::asio::awaitable<Expected<KeyClaim>> ClaimKey(
    Transaction& tx, const models::IdempotencyKey& key,
    std::source_location where = std::source_location::current());

// The key kept under `scope`, if any, as committed now.
boost::asio::awaitable<Expected<std::optional<models::IdempotencyKey>>> KeptKey(
    Pool& pool, std::string scope, std::source_location where = std::source_location::current());

// Deletes the key kept under `scope` if it was kept since before `expiredBefore`.
boost::asio::awaitable<Expected<>> ForgetExpiredKey(
    Pool& pool, std::string scope, wallclock::Timestamp expiredBefore,
    std::source_location where = std::source_location::current());

// Deletes up to `batch` keys kept since before `expiredBefore`, the oldest
// first, passing over keys another purge has locked; gives how many went.
boost::asio::awaitable<Expected<std::int64_t>> PurgeKeys(
    Pool& pool, wallclock::Timestamp expiredBefore, std::int64_t batch,
    std::source_location where = std::source_location::current());

}  // namespace store
