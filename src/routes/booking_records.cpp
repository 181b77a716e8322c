/*
 * Puts the bearer guard on a group when records are private, then operator recognition if
 * operators are configured.
 */
#include "controllers/operator_check.hpp"
#include "middleware/jwt.hpp"
#include "routes/routes.hpp"

namespace routes {

void GuardBookingRecords(router::Group& group, const Access& access) {
  if (!access.privateRecords) return;
  group.Use(middleware::JWTAuthMiddleware());
  if (access.operators) group.Use(controllers::RecognizeOperator());
}

}  // namespace routes
