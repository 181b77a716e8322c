#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <cstdint>

#include "failure/expected.hpp"
#include "operators/addresses.hpp"

namespace store {
class Pool;
}

namespace operators {

// Whether user `caller` is an operator: a live account whose address is
// listed. The address is read by the account's key on each call rather than
// taken from the token, so an account deleted since its login, or an address
// no longer listed, has no operator access.
boost::asio::awaitable<failure::Expected<bool>> IsOperator(store::Pool& db,
                                                           const Addresses& operators,
                                                           std::uint64_t caller);

// Names, in the process log, each listed address that no account has: sign-up
// refuses a listed address, so its owner must sign up while it is unlisted.
boost::asio::awaitable<failure::Expected<>> ReportOperatorsWithoutAccount(
    store::Pool& db, const Addresses& operators);

}  // namespace operators
