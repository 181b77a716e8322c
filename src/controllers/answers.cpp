#include "controllers/answers.hpp"

namespace controllers {
namespace {

// The client may try again shortly.
void RetryLater(router::Context& ctx, std::string text) {
  ctx.SetHeader("Retry-After", "1");
  ctx.JSON(503, router::ErrorBody(std::move(text)));
}

void Answer(router::Context& ctx, int status, std::string_view text) {
  ctx.JSON(status, router::ErrorBody(std::string(text)));
}

// The details of a fault are in the logs, never in the answer.
void InternalError(router::Context& ctx, std::string_view text) {
  Answer(ctx, 500, text.empty() ? "Internal server error" : text);
}

}  // namespace

void Fail(router::Context& ctx, const failure::Failure& failure, const FailureTexts& texts) {
  using failure::Kind;
  switch (failure.kind) {
    case Kind::BadInput:
      return BadRequest(ctx, failure.text);
    case Kind::NotFound:
    case Kind::BadKey:
      if (texts.notFound.empty()) break;
      return Answer(ctx, texts.notFoundStatus, texts.notFound);
    case Kind::Conflict:
      if (texts.conflict.empty()) break;
      return Answer(ctx, 409, texts.conflict);
    case Kind::Unavailable:
      return RetryLater(ctx, "Service unavailable");
    case Kind::Busy:
      return RetryLater(ctx, "Server busy");
    case Kind::Forbidden:
      // The same answer whatever the reason: the client learns only that it may not.
      return Answer(ctx, 403, "Forbidden");
    case Kind::OutcomeUnknown:
      return InternalError(ctx, {});
    case Kind::Fault:
      return InternalError(ctx, texts.fault);
  }
  InternalError(ctx, {});
}

}  // namespace controllers
