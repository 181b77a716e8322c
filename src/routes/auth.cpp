#include "routes/routes.hpp"

namespace routes {

void AuthRoutes(router::Router& /*r*/) {}

}  // namespace routes
