/*
 * Handlers that book a seat, list or show the caller's own bookings, and cancel one.
 */
#pragma once

#include "router/context.hpp"

namespace controllers {

router::Task CreateBooking(router::Context& ctx);
router::Task GetAllBookings(router::Context& ctx);
router::Task GetBookingByID(router::Context& ctx);
router::Task CancelBooking(router::Context& ctx);

}  // namespace controllers
