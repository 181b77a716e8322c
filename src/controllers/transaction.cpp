#include "controllers/transaction.hpp"

#include "controllers/booking_records.hpp"
#include "controllers/idempotent.hpp"

namespace controllers {
namespace {

router::Task MakeTransaction(router::Context& ctx, store::WriteTarget db) {
  return booking_records::Create<models::Transaction>(
      ctx, db, [](models::Transaction& transaction) { transaction.Status = "paid"; });
}

}  // namespace

router::Task CreateTransaction(router::Context& ctx) {
  return OncePerKey(ctx, "POST /transactions/", booking_records::KeyCallerOf(ctx), MakeTransaction);
}

router::Task GetAllTransactions(router::Context& ctx) {
  return booking_records::List<models::Transaction>(ctx);
}

}  // namespace controllers
