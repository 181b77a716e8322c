#pragma once

#include "router/handler.hpp"

namespace middleware {

// The bearer guard: a request goes on only with "Authorization: Bearer <token>" whose token
// verifies with the loop's JWTSecret and names a user; the handlers after it find that user
// as ctx.Caller() (the entry "user_id", a std::uint64_t). Anything else is answered 401 and
// the chain stops.
router::Handler JWTAuthMiddleware();

}  // namespace middleware
