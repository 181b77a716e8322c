#pragma once

#include <utility>

#include "router/handler.hpp"

namespace controllers {

// The operator check, after the bearer guard: the request goes on only when
// the caller is an operator (operators::IsOperator); anyone else is answered 403
// and the chain stops.
router::Handler OperatorOnly();

// After the bearer guard, on a route every caller may use but an operator
// may use more of: marks an operator caller (ctx.CallerIsOperator()) and goes
// on in either case.
router::Handler RecognizeOperator();

}  // namespace controllers
