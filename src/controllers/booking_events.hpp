#pragma once

#include "router/context.hpp"

namespace controllers {

// GET /bookings/:id/events: the caller's booking's history, by version.
router::Task GetBookingEvents(router::Context& ctx);

}  // namespace controllers
