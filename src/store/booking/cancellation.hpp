#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <source_location>
#include <string_view>

#include "failure/expected.hpp"
#include "models/booking.hpp"
#include "store/pool.hpp"

namespace store {

// Cancels booking `key` of user `caller` in one transaction: the booking's
// status becomes "cancelled" (the row stays), its flight gets the seat back,
// live or not, and each of its paid transactions gets a refund, a new row
// with the same amount and payment mode and the status "refunded". Gives the
// booking as stored. Gives "record not found" when the caller has no live
// booking with this key that is not cancelled yet, or when it was made as
// a hold and is held or expired (see CancelHold); the caller looks the
// booking up to tell which.
boost::asio::awaitable<failure::Expected<models::Booking>> CancelBooking(
    Pool& pool, std::string_view key, std::uint64_t caller,
    std::source_location where = std::source_location::current());

// What a cancellation of a booking made as a hold did.
struct HoldCancellation {
  // The booking as stored, cancelled; none when it was not held before its
  // time nor confirmed since.
  std::optional<models::Booking> cancelled;
  // 1 when the hold was past its time and the cancellation expired it.
  std::int64_t expired = 0;
};

// Cancels `hold` (a booking of its owner's made as a hold) as CancelBooking
// cancels a booking, with its flight locked first, as every expiry locks
// it, and its hold row gone with it, when it is held before its time or
// confirmed since. A hold past its time is expired instead, if no sweep has
// yet, and nothing more is given back.
boost::asio::awaitable<failure::Expected<HoldCancellation>> CancelHold(
    Pool& pool, const models::Booking& hold,
    std::source_location where = std::source_location::current());

}  // namespace store
