/*
 * Puts creating and listing passengers on the one path /passengers, told apart by the HTTP method
 * alone.
 */
#include "controllers/passenger.hpp"
#include "routes/routes.hpp"

namespace routes {

void PassengerRoutes(router::Router& r) {
  router::Group passengers = r.Root().NewGroup("/passengers");
  passengers.POST("/", ROUTER_HANDLER(controllers::CreatePassenger));
  passengers.GET("/", ROUTER_HANDLER(controllers::GetAllPassengers));
}

}  // namespace routes
