#pragma once

#include "limits/email_failures.hpp"
#include "router/context.hpp"

namespace controllers {

// Takes a token from the bucket of the request's client address, before
// anything else of the request is read. Without one it answers 429 and
// gives true; with the limit off it takes nothing and gives false.
bool RefusedOverRate(router::Context& ctx);

// The failed logins of `email`, counted when the loop's limits say so.
limits::EmailFailures FailuresOf(const router::Context& ctx, std::string_view email);

}  // namespace controllers
