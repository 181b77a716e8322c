#include "routes/routes.hpp"

namespace routes {

void FlightRoutes(router::Router& /*r*/) {}

}  // namespace routes
