#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <source_location>
#include <string>

#include "models/idempotency_key.hpp"
#include "store/error.hpp"
#include "store/pool.hpp"
#include "store/transaction.hpp"

// The answers kept for Idempotency-Keys. A key is claimed, answered and
// committed in the transaction that writes its request's record, so there is
// never a record without its key nor a key without its record.
namespace store {

// Claims `key.Scope` for this transaction's request, with its CreatedAt and
// RequestHash and no answer yet. True when the key was free or had been
// kept since before `expiredBefore` (it is taken over); false when another
// request holds it. A claim made by a transaction still open is waited for,
// up to the database's lock time-out.
boost::asio::awaitable<Expected<bool>> ClaimKey(
    Transaction& tx, const models::IdempotencyKey& key, wallclock::Timestamp expiredBefore,
    std::source_location where = std::source_location::current());

// The key as kept, once ClaimKey has found it held.
boost::asio::awaitable<Expected<models::IdempotencyKey>> KeptKey(
    Transaction& tx, std::string scope,
    std::source_location where = std::source_location::current());

// Keeps the answer of a claimed key; it holds once the transaction commits.
boost::asio::awaitable<Expected<>> KeepAnswer(
    Transaction& tx, const models::IdempotencyKey& key,
    std::source_location where = std::source_location::current());

// Deletes up to `batch` keys kept since before `expiredBefore`, the oldest
// first, passing over keys another purge has locked; gives how many went.
boost::asio::awaitable<Expected<std::int64_t>> PurgeKeys(
    Pool& pool, wallclock::Timestamp expiredBefore, std::int64_t batch,
    std::source_location where = std::source_location::current());

}  // namespace store
