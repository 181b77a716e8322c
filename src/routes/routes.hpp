#pragma once

#include "router/router.hpp"

// One registrar per area; each creates its group on the root group.
namespace routes {

// Which routes the settings close to some callers.
struct Access {
  // ADMIN_EMAILS lists someone: the catalogue's writes are the operators'.
  bool operators = false;
  // PRIVATE_RECORDS: passengers and payments are their bookings' owners'.
  bool privateRecords = false;
};

// Passengers' and payments' routes under PRIVATE_RECORDS: the bearer guard,
// and with operators the check that lets an operator see and record them all.
void GuardBookingRecords(router::Group& group, const Access& access);

void AuthRoutes(router::Router& r);
void FlightRoutes(router::Router& r, const Access& access);
void BookingRoutes(router::Router& r);
void PassengerRoutes(router::Router& r, const Access& access);
void TransactionRoutes(router::Router& r, const Access& access);

}  // namespace routes
