#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <source_location>
#include <string>

#include "failure/expected.hpp"
#include "models/idempotency_key.hpp"
#include "store/pool.hpp"

// The answers kept for Idempotency-Keys. A request claims its key's row in
// its transaction first, and the statement that writes its record fills in
// the answer and commits (see idempotency/key_to_keep.hpp).
namespace idempotency {

// The key kept under `scope`, if any, as committed now.
boost::asio::awaitable<failure::Expected<std::optional<models::IdempotencyKey>>> KeptKey(
    store::Pool& pool, std::string scope,
    std::source_location where = std::source_location::current());

// Deletes the key kept under `scope` if it was kept since before `expiredBefore`.
boost::asio::awaitable<failure::Expected<>> ForgetExpiredKey(
    store::Pool& pool, std::string scope, wallclock::Timestamp expiredBefore,
    std::source_location where = std::source_location::current());

// Deletes up to `batch` keys kept since before `expiredBefore`, the oldest
// first, passing over keys another purge has locked; gives how many went.
boost::asio::awaitable<failure::Expected<std::int64_t>> PurgeKeys(
    store::Pool& pool, wallclock::Timestamp expiredBefore, std::int64_t batch,
    std::source_location where = std::source_location::current());

}  // namespace idempotency
