#include "routes/routes.hpp"

namespace routes {

void PassengerRoutes(router::Router& /*r*/) {}

}  // namespace routes
