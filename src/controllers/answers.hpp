#pragma once

#include <string>

#include "router/context.hpp"

// The answers every handler shares.
namespace controllers {

inline void BadRequest(router::Context& ctx, std::string text) {
  ctx.JSON(400, router::ErrorBody(std::move(text)));
}

inline void NotFound(router::Context& ctx, std::string text) {
  ctx.JSON(404, router::ErrorBody(std::move(text)));
}

// A write or listing that failed: the details are in the store log, never in the answer.
inline void InternalError(router::Context& ctx) {
  ctx.JSON(500, router::ErrorBody("Internal server error"));
}

}  // namespace controllers
