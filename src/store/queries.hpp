#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "models/booking.hpp"
#include "models/user.hpp"
#include "store/selection.hpp"
#include "store/store.hpp"

// The queries the handlers ask by name, each beside its condition.
namespace store {

// The live user registered with `email`.
inline Awaitable<Expected<models::User>> UserByEmail(Pool& pool, std::string email,
                                                     Location where = Location::current()) {
  // Values named for g++ 12 (docs/ARCHITECTURE.md, "Coroutines and g++ 12").
  BoundList byEmail{BindValue(email)};
  co_return co_await FirstMatch<models::User>(pool, "email = ?", std::move(byEmail), where);
}

// The bookings of user `userId`.
inline Selection BookingsOf(std::uint64_t userId) {
  // No stored booking can name a user past bigint.
  if (!FitsBigint(userId)) return Selection::None();
  return Selection{R"("user_id" = ?)", {BindValue(userId)}};
}

}  // namespace store
