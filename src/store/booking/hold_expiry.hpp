#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <source_location>

#include "failure/expected.hpp"
#include "store/pool.hpp"

namespace store {

// A hold past its time becomes "expired": its booking's status, its hold
// row stamped with the time, its seat back to its flight (live or deleted,
// saturating as a cancellation's does) and a refund for each of its
// payments, as a cancellation's, all in the caller's transaction. Every
// expiry locks the flight before its holds, and the bookings' rows are where
// it meets a payment or a cancellation of the same hold: whichever commits
// first wins, the other finds the booking changed. Overdue means past
// expires_at by the database's clock.

// Locks flight `flightId`'s row in the transaction on `tx`, live or
// deleted; "record not found" when no flight has the key, or with `live`
// when it is deleted.
boost::asio::awaitable<failure::Expected<>> LockFlight(
    Pool& pool, Connection& tx, std::uint64_t flightId, bool live,
    std::source_location where = std::source_location::current());

// Expires the overdue holds of flight `flightId`, whose row the transaction
// on `tx` holds locked, waiting for (never skipping) any of their bookings
// another transaction holds; gives how many it expired.
boost::asio::awaitable<failure::Expected<std::int64_t>> ExpireOverdueOfFlight(
    Pool& pool, Connection& tx, std::uint64_t flightId,
    std::source_location where = std::source_location::current());

// The same for one booking of that flight: 1 when it was an overdue hold.
boost::asio::awaitable<failure::Expected<std::int64_t>> ExpireOverdueHold(
    Pool& pool, Connection& tx, std::uint64_t flightId, std::uint64_t bookingId,
    std::source_location where = std::source_location::current());

// One batch of the sweep, in a transaction of its own: the flights of the
// `batch` holds longest overdue, locked in key order and skipping any that
// another transaction holds, then up to `batch` of their overdue holds,
// skipping bookings held elsewhere. Gives how many it expired. Instances
// sweeping at once, and bookings expiring holds of a flight they found full,
// pass each other by rather than wait.
boost::asio::awaitable<failure::Expected<std::int64_t>> SweepBatch(
    Pool& pool, std::int64_t batch, std::source_location where = std::source_location::current());

}  // namespace store
