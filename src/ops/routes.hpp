#pragma once

#include "router/router.hpp"

namespace ops {

// The operational routes: liveness, readiness, metrics, the API description and its
// reference page.
void OpsRoutes(router::Router& router);

}  // namespace ops
