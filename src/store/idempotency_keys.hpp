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

// The answers kept for Idempotency-Keys. A key and its answer are written by
// the statement that writes its request's record (see KeyToKeep).
namespace store {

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
