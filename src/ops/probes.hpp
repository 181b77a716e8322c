#pragma once

#include "router/context.hpp"

namespace ops {

// GET /healthz: the process serves; touches nothing else.
router::Task Liveness(router::Context& ctx);

// GET /readyz: the service can do its work, i.e. every table it works on is
// readable through the calling loop's pool within a second, and it is not
// shutting down.
router::Task Readiness(router::Context& ctx);

}  // namespace ops
