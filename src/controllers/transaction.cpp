/*
 * Records payments, at most once per idempotency key, and lists them. MakeTransaction hands
 * booking_records::Create two callbacks: one sets the status, the other tries the payment against
 * a hold, through the write target it is given.
 */
#include "controllers/transaction.hpp"

#include "controllers/booking_records.hpp"
#include "controllers/idempotent.hpp"
#include "metrics/record.hpp"
#include "store/booking/hold_payment.hpp"

namespace controllers {
namespace {

router::Task MakeTransaction(router::Context& ctx, store::WriteTarget db) {
  metrics::LoopMetrics* counters = ctx.Counters();
  const auto payHold =
      [counters](store::WriteTarget target,
                 models::Transaction& payment) -> boost::asio::awaitable<failure::Expected<bool>> {
    auto paid = co_await store::PayHold(target, payment);
    if (!paid) co_return paid.Error();
    // Only a Confirmed outcome is counted; a failure has already returned above.
    if (*paid == store::HoldPayment::Confirmed) {
      metrics::CountHolds(counters, metrics::HoldEvent::Confirmed);
    }
    // True for each outcome but NotHeld, so a hold can yield true without being counted as
    // confirmed.
    co_return *paid != store::HoldPayment::NotHeld;
  };
  return booking_records::Create<models::Transaction>(
      ctx, db, [](models::Transaction& transaction) { transaction.Status = "paid"; }, payHold);
}

}  // namespace

router::Task CreateTransaction(router::Context& ctx) {
  return OncePerKey(ctx, "POST /transactions/", booking_records::KeyCallerOf(ctx), MakeTransaction);
}

router::Task GetAllTransactions(router::Context& ctx) {
  return booking_records::List<models::Transaction>(ctx);
}

}  // namespace controllers
