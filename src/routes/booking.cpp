#include "routes/routes.hpp"

namespace routes {

void BookingRoutes(router::Router& /*r*/) {}

}  // namespace routes
