#pragma once

#include "router/router.hpp"

namespace ops {

// The operational routes: liveness, readiness, metrics and the API description.
void OpsRoutes(router::Router& router);

}  // namespace ops
