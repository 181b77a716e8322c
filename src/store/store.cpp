#include "store/store.hpp"

namespace store::detail {

failure::Failure OutOfRange(std::uint64_t value) {
  // Refused here as the server would refuse it: numeric value out of range.
  return failure::Failure{failure::Kind::Fault,
                          "value " + std::to_string(value) + " is out of range for type bigint",
                          std::string(kOutOfRangeState)};
}

}  // namespace store::detail
