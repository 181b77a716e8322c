/*
 * Handlers that record transactions against open bookings and list them.
 */
#pragma once

#include "router/context.hpp"

namespace controllers {

router::Task CreateTransaction(router::Context& ctx);
router::Task GetAllTransactions(router::Context& ctx);

}  // namespace controllers
