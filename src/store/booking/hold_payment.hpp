#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <source_location>

#include "failure/expected.hpp"
#include "models/transaction.hpp"
#include "store/write_target.hpp"

namespace store {

// What became of a payment of a held booking.
enum class HoldPayment {
  Recorded,   // stored; the hold waits for the rest
  Confirmed,  // stored, and the booking confirmed: paid in full
  NotHeld,    // nothing stored: the booking is no longer a hold before its time
};

// Records `payment` of a booking held and not past its time, as
// CreateOnOpenBooking records one, in a transaction that follows the write
// through `target` that found the booking held (see InNextTransaction). The
// booking's row is locked first, so that payments of one hold follow each
// other and each sums the ones before it; when the sum of its "paid"
// amounts, this one's among them, reaches the amount due (or the amount due
// is not above zero), the booking becomes "confirmed" and its hold row goes,
// in the same transaction.
boost::asio::awaitable<failure::Expected<HoldPayment>> PayHold(
    WriteTarget target, models::Transaction& payment,
    std::source_location where = std::source_location::current());

}  // namespace store
