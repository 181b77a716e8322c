#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>

#include "router/context.hpp"

namespace controllers {

// The caller the bearer guard admitted. A route registered without the guard
// is a fault of the service: it fails the request, which recovery answers.
inline std::uint64_t CallerOf(const router::Context& ctx) {
  if (const std::optional<std::uint64_t> caller = ctx.Caller()) return *caller;
  throw std::logic_error("a route that needs its caller without the bearer guard");
}

}  // namespace controllers
