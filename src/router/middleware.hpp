#pragma once

#include "router/handler.hpp"

namespace router {

// Prints one line per request on standard output once the rest of the chain is done.
Handler Logger();

// Turns an exception escaping the rest of the chain into a 500 and a report on standard error;
// only a verbose report carries the request and the stack.
Handler Recovery(bool verbose);

}  // namespace router
