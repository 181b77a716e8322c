#include "controllers/idempotent.hpp"

#include <tuple>

#include <fmt/format.h>

#include "controllers/answers.hpp"
#include "controllers/cancel_on_hang_up.hpp"
#include "idempotency/kept_keys.hpp"
#include "idempotency/key_lifetime.hpp"
#include "idempotency/request_key.hpp"
#include "metrics/record.hpp"

namespace controllers {
namespace {

constexpr std::string_view kReplayedHeader = "Idempotent-Replayed";
constexpr std::string_view kDifferentRequest = "Idempotency-Key was used with a different request";
constexpr std::string_view kInProgress = "A request with this Idempotency-Key is in progress";

void Refuse(router::Context& ctx, int status, std::string_view text, metrics::KeyedRepeat repeat) {
  metrics::CountKeyedRepeat(ctx.Counters(), repeat);
  ctx.JSON(status, router::ErrorBody(std::string(text)));
}

models::IdempotencyKey ClaimFor(const router::Context& ctx, std::string_view route,
                                std::uint64_t caller, std::string_view key) {
  return models::IdempotencyKey{
      .Scope = fmt::format("{} {} {}", route, caller, key),
      .CreatedAt = wallclock::Timestamp::Now(),
      .RequestHash = idempotency::BodyHash(ctx.Body()),
      .Status = 0,
      .Body = {},
  };
}

bool Before(const wallclock::Timestamp& a, const wallclock::Timestamp& b) {
  return std::tie(a.seconds, a.nanos) < std::tie(b.seconds, b.nanos);
}

// Answers from the key kept under the claim's scope, if there is one in its
// lifetime: the kept answer again for the same request, 422 for another.
// True when it answered; an expired key is deleted instead, and the request
// runs as new.
boost::asio::awaitable<failure::Expected<bool>> AnswerFromKept(
    router::Context& ctx, const models::IdempotencyKey& claim,
    const wallclock::Timestamp& expiredBefore) {
  store::Pool& db = ctx.Services().DB();
  auto kept = co_await idempotency::KeptKey(db, claim.Scope);
  if (!kept) co_return kept.Error();
  if (!*kept) co_return false;
  if (Before((*kept)->CreatedAt, expiredBefore)) {
    failure::Expected<> forgotten =
        co_await idempotency::ForgetExpiredKey(db, claim.Scope, expiredBefore);
    if (!forgotten) co_return forgotten.Error();
    co_return false;
  }
  ctx.DiscardAnswer();
  if ((*kept)->RequestHash != claim.RequestHash) {
    Refuse(ctx, 422, kDifferentRequest, metrics::KeyedRepeat::DifferentRequest);
    co_return true;
  }
  metrics::CountKeyedRepeat(ctx.Counters(), metrics::KeyedRepeat::Replayed);
  ctx.SetHeader(std::string(kReplayedHeader), "true");
  ctx.StartJson(static_cast<int>((*kept)->Status));
  ctx.WriteBody(std::move((*kept)->Body));
  co_return true;
}

}  // namespace

router::Task OncePerKey(router::Context& ctx, std::string_view route, std::uint64_t caller,
                        MakeRecord make) {
  const auto key = idempotency::KeyOf(ctx.Req());
  if (!key) co_return Fail(ctx, key.Error());
  store::Pool& db = ctx.Services().DB();
  // The event log records the caller whose token was checked, if any.
  const std::optional<std::uint64_t> actor = ctx.Caller();
  if (!*key) co_return co_await make(ctx, store::WriteTarget(db).ActingFor(actor));

  models::IdempotencyKey claim = ClaimFor(ctx, route, caller, **key);
  const wallclock::Timestamp expiredBefore =
      idempotency::ExpiryCutoff(claim.CreatedAt, ctx.Services().features.keyLifetime);
  const auto answered = co_await AnswerFromKept(ctx, claim, expiredBefore);
  if (!answered) co_return Fail(ctx, answered.Error());
  if (*answered) co_return;

  auto tx = co_await store::Transaction::Begin(db, actor);
  if (!tx) co_return Fail(ctx, tx.Error());
  idempotency::KeyToKeep keep(claim);
  {
    const CancelOnHangUp cancelOnHangUp(ctx, *tx);
    co_await make(ctx, store::WriteTarget(*tx, &keep));
  }
  if (keep.Kept() || ctx.IsAborted()) co_return;
  if (ctx.Status() == 200) {
    // Only a write that keeps the key commits.
    ctx.DiscardAnswer();
    co_return Fail(ctx, failure::Fault("a keyed request was answered without keeping its key"));
  }
  // Nothing was kept, so a retry runs again. A request with the same key
  // that kept its answer meanwhile gives this one its answer; one that holds
  // the key still makes this one in progress. Otherwise the key was this
  // request's all along, and its answer is the one it gets without a key.
  const std::optional<idempotency::KeyClaim> found = keep.ClaimFound();
  if (found == idempotency::KeyClaim::KeptFirst) {
    const auto answeredMeanwhile = co_await AnswerFromKept(ctx, claim, expiredBefore);
    if (answeredMeanwhile && *answeredMeanwhile) co_return;
  }
  if (found == idempotency::KeyClaim::KeptFirst || found == idempotency::KeyClaim::HeldElsewhere) {
    ctx.DiscardAnswer();
    Refuse(ctx, 409, kInProgress, metrics::KeyedRepeat::InProgress);
  }
}

}  // namespace controllers
