#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <source_location>

#include "failure/expected.hpp"
#include "models/booking.hpp"
#include "store/write_target.hpp"

namespace store {

// Takes one seat of the booking's flight and inserts the booking in one
// statement, so both happen or neither does, and two bookings can never take
// the same last seat. Stamps the booking's times and fills in its ID. Gives
// "record not found" when the flight is missing, deleted or has no seat
// left; the caller looks the flight up to tell which.
boost::asio::awaitable<failure::Expected<>> BookSeat(
    WriteTarget target, models::Booking& booking,
    std::source_location where = std::source_location::current());

}  // namespace store
