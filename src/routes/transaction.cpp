/*
 * Puts recording and listing payments under /transactions, handing the group to
 * GuardBookingRecords before adding either route, as PassengerRoutes does.
 */
#include "controllers/transaction.hpp"
#include "routes/routes.hpp"

namespace routes {

void TransactionRoutes(router::Router& r, const Access& access) {
  router::Group transactions = r.Root().NewGroup("/transactions");
  GuardBookingRecords(transactions, access);
  transactions.POST("/", ROUTER_HANDLER(controllers::CreateTransaction));
  transactions.GET("/", ROUTER_HANDLER(controllers::GetAllTransactions));
}

}  // namespace routes
