#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "failure/failure.hpp"
#include "router/context.hpp"

// The answers every handler shares.
namespace controllers {

inline void BadRequest(router::Context& ctx, std::string text) {
  ctx.JSON(400, router::ErrorBody(std::move(text)));
}

inline void NotFound(router::Context& ctx, std::string text) {
  ctx.JSON(404, router::ErrorBody(std::move(text)));
}

// A client past one of its limits: come back after `wait`.
inline void TooManyRequests(router::Context& ctx, std::chrono::seconds wait) {
  ctx.SetHeader("Retry-After", std::to_string(wait.count()));
  ctx.JSON(429, router::ErrorBody("Too many requests"));
}

// What a route calls what it could not find, make or do; a failure whose
// kind the route gave no words for is a fault.
struct FailureTexts {
  // Answers NotFound and BadKey: a lookup that no record answers.
  std::string_view notFound{};
  int notFoundStatus = 404;
  // Answers Conflict: the record clashes with one that exists.
  std::string_view conflict{};
  // Answers a Fault, when the route says more than "Internal server error".
  std::string_view fault{};
};

// The one place a failure becomes an answer. Only a failure that certainly
// changed nothing invites a retry; a write whose outcome is unknown answers
// 500, so that no client obeying Retry-After books or pays twice. The
// failure's own text reaches the client only when it is the client's error.
void Fail(router::Context& ctx, const failure::Failure& failure, const FailureTexts& texts = {});

}  // namespace controllers
