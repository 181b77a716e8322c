#pragma once

#include "router/router.hpp"

// One registrar per area; each creates its group on the root group.
namespace routes {

void AuthRoutes(router::Router& r);
void FlightRoutes(router::Router& r);
void BookingRoutes(router::Router& r);
void PassengerRoutes(router::Router& r);
void TransactionRoutes(router::Router& r);

}  // namespace routes
