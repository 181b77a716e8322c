#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <source_location>

#include "failure/expected.hpp"
#include "models/booking.hpp"
#include "models/booking_with_hold.hpp"
#include "store/write_target.hpp"

namespace store {

// What became of a request for a seat.
enum class SeatOutcome {
  Taken,         // the seat is the booking's
  TooManyHolds,  // the user has as many unexpired holds as allowed: nothing taken
  NoFlight,      // no live flight has the key
  NoSeat,        // the flight has no seat left, its overdue holds expired
};

struct SeatResult {
  SeatOutcome outcome = SeatOutcome::Taken;
  std::int64_t expired = 0;  // overdue holds of the flight expired on the way
};

// What a hold is allowed: how long it waits for its payment and how many
// unexpired ones a user may have.
struct HoldTerms {
  std::chrono::seconds length{};
  std::size_t perUser = 0;
};

// Holds a seat for `hold` (its FlightID and UserID set), in the target's
// transaction or one of its own: with the user's holds locked, counts those
// unexpired; locks the flight, reading its price; when the flight is full,
// expires its overdue holds; then takes the seat, inserts the booking as
// "held" and its hold row in one statement, as BookSeat takes a seat. Fills
// in the hold as stored: times, ID, ExpiresAt (CreatedAt plus the length)
// and AmountDue (the flight's price now).
boost::asio::awaitable<failure::Expected<SeatResult>> HoldSeat(
    WriteTarget target, models::BookingWithHold& hold, HoldTerms terms,
    std::source_location where = std::source_location::current());

// Whether live flight `flightId` has holds past their time; "record not
// found" when there is no such flight. Asked when a booking found the
// flight full.
boost::asio::awaitable<failure::Expected<bool>> HasOverdueHolds(
    Pool& pool, std::uint64_t flightId,
    std::source_location where = std::source_location::current());

// For a booking that found its flight full (through `target`, whose write
// ended with it) while the flight has holds past their time: in a
// transaction that follows it (see InNextTransaction), locks the flight,
// expires its overdue holds, then takes the seat as BookSeat does.
boost::asio::awaitable<failure::Expected<SeatResult>> BookSeatAfterExpiry(
    WriteTarget target, models::Booking& booking,
    std::source_location where = std::source_location::current());

}  // namespace store
