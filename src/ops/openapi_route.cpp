/*
 * Serves the embedded API description as JSON, copying it into the response body.
 */
#include "ops/openapi_route.hpp"

namespace ops {

router::Task OpenApi(router::Context& ctx) {
  ctx.SetStatus(200);
  ctx.SetHeader("Content-Type", "application/json; charset=utf-8");
  ctx.WriteBody(std::string(OpenApiDocument()));
  co_return;
}

}  // namespace ops
