#pragma once

#include "router/router.hpp"

// One registrar per area; each creates its group on the root group.
namespace routes {

// Which routes the settings close to some callers.
struct Access {
  // ADMIN_EMAILS lists someone: the catalogue's writes are the operators'.
  bool operators = false;
};

void AuthRoutes(router::Router& r);
void FlightRoutes(router::Router& r, const Access& access);
void BookingRoutes(router::Router& r);
void PassengerRoutes(router::Router& r);
void TransactionRoutes(router::Router& r);

}  // namespace routes
