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

// The answers kept for Idempotency-Keys. A key and its answer are written by
// the transaction that writes its request's record, in the round trip that
// commits it, so there is never a record without its key nor a key without
// its record.
namespace store {

// The key kept under `scope`, if any, as committed now.
boost::asio::awaitable<Expected<std::optional<models::IdempotencyKey>>> KeptKey(
    Pool& pool, std::string scope, std::source_location where = std::source_location::current());

// Deletes the key kept under `scope` if it was kept since before `expiredBefore`.
boost::asio::awaitable<Expected<>> ForgetExpiredKey(
    Pool& pool, std::string scope, wallclock::Timestamp expiredBefore,
    std::source_location where = std::source_location::current());

// Inserts the key with its answer and commits the transaction, in one round
// trip. Fails with Kind::Conflict when another request has kept the same key
// meanwhile (nothing of this transaction commits then); a key written by a
// transaction still open is waited for, up to the database's lock time-out.
boost::asio::awaitable<Expected<>> KeepAndCommit(
    Transaction& tx, const models::IdempotencyKey& key,
    std::source_location where = std::source_location::current());

// Deletes up to `batch` keys kept since before `expiredBefore`, the oldest
// first, passing over keys another purge has locked; gives how many went.
boost::asio::awaitable<Expected<std::int64_t>> PurgeKeys(
    Pool& pool, wallclock::Timestamp expiredBefore, std::int64_t batch,
    std::source_location where = std::source_location::current());

}  // namespace store
