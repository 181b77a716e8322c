#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace store {

inline constexpr std::string_view kRecordNotFound = "record not found";

struct StoreError {
  std::string text;
  bool notFound = false;
};

// What every store operation gives back: nothing, or what went wrong.
using Error = std::optional<StoreError>;

inline StoreError NotFoundError() { return {std::string(kRecordNotFound), true}; }

}  // namespace store
