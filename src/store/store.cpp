#include "store/store.hpp"

namespace store::detail {

StoreError OutOfRange(std::uint64_t value) {
  // Refused here as the server would refuse it: numeric value out of range.
  return {"value " + std::to_string(value) + " is out of range for type bigint", Failure::Fault,
          "22003"};
}

}  // namespace store::detail
