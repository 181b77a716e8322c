#include "controllers/flight.hpp"
#include "controllers/operator_check.hpp"
#include "middleware/jwt.hpp"
#include "routes/routes.hpp"

namespace routes {

// Reads stay open; with operators, writes pass the bearer guard and the
// operator check, in the group's order, before their handler.
void FlightRoutes(router::Router& r, const Access& access) {
  router::Group flights = r.Root().NewGroup("/flights");
  router::Group writes = flights.NewGroup("");
  if (access.operators) {
    writes.Use(middleware::JWTAuthMiddleware());
    writes.Use(controllers::OperatorOnly());
  }
  flights.GET("/", ROUTER_HANDLER(controllers::GetAllFlights));
  writes.POST("/", ROUTER_HANDLER(controllers::CreateFlight));
  flights.GET("/:id", ROUTER_HANDLER(controllers::GetFlightByID));
  writes.PUT("/:id", ROUTER_HANDLER(controllers::UpdateFlight));
  writes.DELETE("/:id", ROUTER_HANDLER(controllers::DeleteFlight));
}

}  // namespace routes
