#include "controllers/transaction.hpp"

#include "controllers/booking_records.hpp"

namespace controllers {

router::Task CreateTransaction(router::Context& ctx) {
  return booking_records::Create<models::Transaction>(
      ctx, [](models::Transaction& transaction) { transaction.Status = "paid"; });
}

router::Task GetAllTransactions(router::Context& ctx) {
  return booking_records::List<models::Transaction>(ctx);
}

}  // namespace controllers
