#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace store {

inline constexpr std::string_view kRecordNotFound = "record not found";

struct StoreError {
  std::string text;
  bool notFound = false;
  // The database could not be reached, is shutting down, or a time-out ran
  // out: the request may succeed when tried again, unlike any other failure.
  bool unavailable = false;
  // The server's five-character error code, when the server answered one.
  std::string sqlState{};

  bool IsUniqueViolation() const { return sqlState == "23505"; }
};

// What every store operation gives back: nothing, or what went wrong.
using Error = std::optional<StoreError>;

inline StoreError NotFoundError() { return StoreError{std::string(kRecordNotFound), true}; }

}  // namespace store
