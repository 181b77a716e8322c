/*
 * Handlers that record passengers against open bookings and list them.
 */
#pragma once

#include "router/context.hpp"

namespace controllers {

router::Task CreatePassenger(router::Context& ctx);
router::Task GetAllPassengers(router::Context& ctx);

}  // namespace controllers
