#include "ops/routes.hpp"

#include "ops/docs_route.hpp"
#include "ops/metrics_route.hpp"
#include "ops/openapi_route.hpp"
#include "ops/probes.hpp"

namespace ops {

void OpsRoutes(router::Router& router) {
  router::Group& root = router.Root();
  root.GET("/healthz", ROUTER_HANDLER(ops::Liveness));
  root.GET("/readyz", ROUTER_HANDLER(ops::Readiness));
  root.GET("/metrics", ROUTER_HANDLER(ops::Metrics));
  root.GET("/openapi.json", ROUTER_HANDLER(ops::OpenApi));
  // A build without Redoc's bundle has no page to serve: /docs is then no route (404).
  if (!DocsPage().empty()) root.GET("/docs", ROUTER_HANDLER(ops::Docs));
}

}  // namespace ops
