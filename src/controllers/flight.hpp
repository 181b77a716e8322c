/*
 * Handlers for the flight catalogue; a create honours an Idempotency-Key, and an update locks its
 * row.
 */
#pragma once

#include "router/context.hpp"

namespace controllers {

router::Task CreateFlight(router::Context& ctx);
router::Task GetAllFlights(router::Context& ctx);
router::Task GetFlightByID(router::Context& ctx);
router::Task UpdateFlight(router::Context& ctx);
router::Task DeleteFlight(router::Context& ctx);

}  // namespace controllers
