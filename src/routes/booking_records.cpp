#include "middleware/jwt.hpp"
#include "middleware/operator.hpp"
#include "routes/routes.hpp"

namespace routes {

void GuardBookingRecords(router::Group& group, const Access& access) {
  if (!access.privateRecords) return;
  group.Use(middleware::JWTAuthMiddleware());
  if (access.operators) group.Use(middleware::RecognizeOperator());
}

}  // namespace routes
