#include "store/store.hpp"

namespace store::detail {

StoreError OutOfRange(std::uint64_t value) {
  return {"value " + std::to_string(value) + " is out of range for type bigint"};
}

}  // namespace store::detail
