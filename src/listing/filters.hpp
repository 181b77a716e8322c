#pragma once

#include <cstdint>

#include "failure/expected.hpp"
#include "router/query.hpp"
#include "store/selection.hpp"

// What a listing's query selects beyond its page.
namespace listing {

// Flights by `from`, `to` and `airline` (exact texts) and a departure window,
// `departure_from` (inclusive) to `departure_to` (exclusive), RFC 3339
// instants with an offset. A departure that is no such instant is in no
// window. Fails with "Invalid <parameter>".
failure::Expected<store::Selection> FlightSearch(const router::Query& query);

// Passengers or transactions of the booking named by `booking_id`, plain
// digits; every one without it. Fails with "Invalid booking_id".
failure::Expected<store::Selection> OfBooking(const router::Query& query);

// The bookings of user `userId`.
store::Selection BookingsOf(std::uint64_t userId);

// Narrows a selection of passengers or transactions to those of user
// `userId`'s bookings.
void OnlyBookingsOf(store::Selection& selection, std::uint64_t userId);

}  // namespace listing
