#pragma once

#include <string>

#include "router/context.hpp"
#include "store/error.hpp"

// The answers every handler shares.
namespace controllers {

inline void BadRequest(router::Context& ctx, std::string text) {
  ctx.JSON(400, router::ErrorBody(std::move(text)));
}

inline void NotFound(router::Context& ctx, std::string text) {
  ctx.JSON(404, router::ErrorBody(std::move(text)));
}

// An outage rather than a fault: the client may try again shortly.
inline void Unavailable(router::Context& ctx) {
  ctx.SetHeader("Retry-After", "1");
  ctx.JSON(503, router::ErrorBody("Service unavailable"));
}

// The CPU work queue is full: the client should come back in a moment.
inline void Busy(router::Context& ctx) {
  ctx.SetHeader("Retry-After", "1");
  ctx.JSON(503, router::ErrorBody("Server busy"));
}

// A failure the client cannot fix: the details are in the store log, never in the answer.
inline void InternalError(router::Context& ctx) {
  ctx.JSON(500, router::ErrorBody("Internal server error"));
}

// The one place a store failure becomes an answer. Only a failure that
// certainly changed nothing invites a retry; a write whose outcome is unknown
// answers 500, so that no client obeying Retry-After books or pays twice.
inline void Failed(router::Context& ctx, const store::StoreError& error) {
  if (error.IsUnavailable()) return Unavailable(ctx);
  InternalError(ctx);
}

// A lookup: when no record answers it, its not-found text; otherwise as any failure.
inline void LookupFailed(router::Context& ctx, const store::StoreError& error,
                         std::string notFoundText) {
  if (error.NamesNoRecord()) return NotFound(ctx, std::move(notFoundText));
  Failed(ctx, error);
}

}  // namespace controllers
