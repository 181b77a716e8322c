#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <cstdint>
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
// booking with this key that is not cancelled yet; the caller looks the
// booking up to tell which.
boost::asio::awaitable<failure::Expected<models::Booking>> CancelBooking(
    Pool& pool, std::string_view key, std::uint64_t caller,
    std::source_location where = std::source_location::current());

}  // namespace store
