#pragma once

#include "router/context.hpp"

namespace service {

// GET "/": tells a client that the service is up; touches nothing else.
router::Task Health(router::Context& ctx);

}  // namespace service
