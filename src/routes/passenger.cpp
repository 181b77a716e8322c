/*
 * Puts creating and listing passengers under /passengers; the group goes to GuardBookingRecords
 * before either handler is registered on it.
 */
#include "controllers/passenger.hpp"
#include "routes/routes.hpp"

namespace routes {

void PassengerRoutes(router::Router& r, const Access& access) {
  router::Group passengers = r.Root().NewGroup("/passengers");
  GuardBookingRecords(passengers, access);
  passengers.POST("/", ROUTER_HANDLER(controllers::CreatePassenger));
  passengers.GET("/", ROUTER_HANDLER(controllers::GetAllPassengers));
}

}  // namespace routes
