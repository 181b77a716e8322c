/*
 * Maps POST on the /transactions group to creating a transaction and GET to listing them, both
 * through the controllers.
 */
#include "controllers/transaction.hpp"
#include "routes/routes.hpp"

namespace routes {

void TransactionRoutes(router::Router& r) {
  router::Group transactions = r.Root().NewGroup("/transactions");
  transactions.POST("/", ROUTER_HANDLER(controllers::CreateTransaction));
  transactions.GET("/", ROUTER_HANDLER(controllers::GetAllTransactions));
}

}  // namespace routes
