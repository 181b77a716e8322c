#pragma once

#include <string>

#include "models/user.hpp"
#include "store/store.hpp"

// The queries the handlers ask by name, each beside its condition.
namespace store {

// The live user registered with `email`.
inline Awaitable<failure::Expected<models::User>> UserByEmail(
    Pool& pool, std::string email, Location where = Location::current()) {
  // Values named for g++ 12 (docs/ARCHITECTURE.md, "Coroutines and g++ 12").
  BoundList byEmail{BindValue(std::move(email))};
  co_return co_await FirstMatch<models::User>(pool, "email = ?", std::move(byEmail), where);
}

}  // namespace store
