/*
 * Answers with a fixed 200 message; the bare co_return makes the function a coroutine.
 */
#include "service/health.hpp"

namespace service {

router::Task Health(router::Context& ctx) {
  ctx.JSON(200, router::MessageBody("Flight Booking API working!"));
  co_return;
}

}  // namespace service
