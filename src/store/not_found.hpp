#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "failure/expected.hpp"

namespace store {

inline constexpr std::string_view kRecordNotFound = "record not found";

// A stored value no record can hold (see ReadValue): the row was written
// past the service. The text names the table, the row's key and the column.
failure::Failure UnreadableValue(std::string_view table, std::uint64_t key, std::string_view column,
                                 std::string_view value);

inline failure::Failure NotFoundError() {
  return failure::Failure{failure::Kind::NotFound, std::string(kRecordNotFound)};
}

}  // namespace store
