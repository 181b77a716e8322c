/*
 * Gives callers one ready-made failure for a missing record, with a fixed kind and text.
 */
#pragma once

#include <string>
#include <string_view>

#include "failure/expected.hpp"

namespace store {

inline constexpr std::string_view kRecordNotFound = "record not found";

inline failure::Failure NotFoundError() {
  return failure::Failure{failure::Kind::NotFound, std::string(kRecordNotFound)};
}

}  // namespace store
