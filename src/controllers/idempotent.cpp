#include "controllers/idempotent.hpp"

#include <fmt/format.h>

#include "controllers/answers.hpp"
#include "idempotency/request_key.hpp"
#include "metrics/record.hpp"
#include "store/idempotency_keys.hpp"

namespace controllers {
namespace {

constexpr std::string_view kReplayedHeader = "Idempotent-Replayed";
constexpr std::string_view kDifferentRequest = "Idempotency-Key was used with a different request";
constexpr std::string_view kInProgress = "A request with this Idempotency-Key is in progress";
// lock_not_available: the lock time-out ran out.
constexpr std::string_view kLockTimeout = "55P03";

void Refuse(router::Context& ctx, int status, std::string_view text, metrics::KeyedRepeat repeat) {
  metrics::CountKeyedRepeat(ctx.Counters(), repeat);
  ctx.JSON(status, router::ErrorBody(std::string(text)));
}

// Answers a request whose key an earlier request holds.
router::Task AnswerHeldKey(router::Context& ctx, store::Transaction& tx,
                           const models::IdempotencyKey& claim) {
  auto kept = co_await store::KeptKey(tx, claim.Scope);
  if (!kept) co_return Fail(ctx, kept.Error());
  if (kept->RequestHash != claim.RequestHash) {
    co_return Refuse(ctx, 422, kDifferentRequest, metrics::KeyedRepeat::DifferentRequest);
  }
  metrics::CountKeyedRepeat(ctx.Counters(), metrics::KeyedRepeat::Replayed);
  ctx.SetHeader(std::string(kReplayedHeader), "true");
  ctx.StartJson(static_cast<int>(kept->Status));
  ctx.WriteBody(std::move(kept->Body));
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

wallclock::Timestamp ExpiredBefore(const router::Context& ctx,
                                   const models::IdempotencyKey& claim) {
  const auto lifetime =
      std::chrono::duration_cast<std::chrono::seconds>(ctx.Services().keyLifetime);
  return wallclock::Timestamp::Local(claim.CreatedAt.seconds - lifetime.count(),
                                     claim.CreatedAt.nanos);
}

}  // namespace

router::Task OncePerKey(router::Context& ctx, std::string_view route, std::uint64_t caller,
                        MakeRecord make) {
  const auto key = idempotency::KeyOf(ctx.Req());
  if (!key) co_return Fail(ctx, key.Error());
  store::Pool& db = ctx.Services().DB();
  if (!*key) co_return co_await make(ctx, db);

  models::IdempotencyKey claim = ClaimFor(ctx, route, caller, **key);
  auto tx = co_await store::Transaction::Begin(db);
  if (!tx) co_return Fail(ctx, tx.Error());
  const auto claimed = co_await store::ClaimKey(*tx, claim, ExpiredBefore(ctx, claim));
  if (!claimed) {
    if (claimed.Error().sqlState == kLockTimeout) {
      co_return Refuse(ctx, 409, kInProgress, metrics::KeyedRepeat::InProgress);
    }
    co_return Fail(ctx, claimed.Error());
  }
  if (!*claimed) co_return co_await AnswerHeldKey(ctx, *tx, claim);

  co_await make(ctx, *tx);
  // Only a record made is kept; otherwise the transaction rolls back, key and all.
  if (ctx.Status() != 200 || !ctx.Written() || ctx.IsAborted()) co_return;
  claim.Status = 200;
  claim.Body = ctx.ResponseBody();
  store::Expected<> kept = co_await store::KeepAnswer(*tx, claim);
  if (kept) kept = co_await tx->Commit();
  if (!kept) {
    ctx.DiscardAnswer();
    Fail(ctx, kept.Error());
  }
}

}  // namespace controllers
