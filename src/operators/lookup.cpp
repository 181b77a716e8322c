/*
 * Ties the configured list to the stored accounts: one coroutine goes from a user's key to the
 * address and then to the list, the other from each listed address to an account. Both take an
 * error that names no record as an answer and hand any other error to the caller.
 */
#include "operators/lookup.hpp"

#include <fmt/format.h>

#include "console/console.hpp"
#include "models/user.hpp"
#include "store/queries.hpp"
#include "store/store.hpp"

namespace operators {

boost::asio::awaitable<failure::Expected<bool>> IsOperator(store::Pool& db,
                                                           const Addresses& operators,
                                                           std::uint64_t caller) {
  // With no operators configured, the answer costs no database read.
  if (!operators.Any()) co_return false;
  failure::Expected<models::User> user = co_await store::FirstByKey<models::User>(db, caller);
  if (!user) {
    if (user.Error().NamesNoRecord()) co_return false;
    co_return user.Error();
  }
  co_return operators.Listed(user->Email);
}

boost::asio::awaitable<failure::Expected<>> ReportOperatorsWithoutAccount(
    store::Pool& db, const Addresses& operators) {
  for (const std::string& email : operators.Emails()) {
    failure::Expected<models::User> user = co_await store::UserByEmail(db, email);
    if (user) continue;
    // Such an error ends the report at once, leaving the later addresses unchecked.
    if (!user.Error().NamesNoRecord()) co_return user.Error();
    console::ProcessLog(fmt::format(
        "ADMIN_EMAILS lists \"{}\", which no account has: it has no operator access, and sign-up "
        "refuses it while it is listed",
        email));
  }
  co_return failure::Expected<>();
}

}  // namespace operators
