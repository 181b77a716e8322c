#pragma once

#include "router/context.hpp"

namespace ops {

// GET /healthz: the process serves; touches nothing else.
router::Task Liveness(router::Context& ctx);

// GET /readyz: the service can do its work, i.e. a database round trip
// through the calling loop's pool succeeds within a second, and it is not
// shutting down.
router::Task Readiness(router::Context& ctx);

}  // namespace ops
