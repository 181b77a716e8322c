#include "routes/routes.hpp"

namespace routes {

void TransactionRoutes(router::Router& /*r*/) {}

}  // namespace routes
