/*
 * Registers the flight routes on a group that adds only its prefix.
 */
#include "controllers/flight.hpp"
#include "routes/routes.hpp"

namespace routes {

void FlightRoutes(router::Router& r) {
  router::Group flights = r.Root().NewGroup("/flights");
  // JoinPaths keeps the slash, so this is "/flights/"; a GET for "/flights" is redirected there
  // with 301.
  flights.GET("/", ROUTER_HANDLER(controllers::GetAllFlights));
  flights.POST("/", ROUTER_HANDLER(controllers::CreateFlight));
  flights.GET("/:id", ROUTER_HANDLER(controllers::GetFlightByID));
  flights.PUT("/:id", ROUTER_HANDLER(controllers::UpdateFlight));
  flights.DELETE("/:id", ROUTER_HANDLER(controllers::DeleteFlight));
}

}  // namespace routes
