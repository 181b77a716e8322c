/*
 * The sign-up and login handlers, coroutines that answer through ctx.
 */
#pragma once

#include "router/context.hpp"

namespace controllers {

router::Task Signup(router::Context& ctx);
router::Task Login(router::Context& ctx);

}  // namespace controllers
