#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace store {

inline constexpr std::string_view kRecordNotFound = "record not found";

// What a failure means for whoever asked, which decides the answer.
enum class Failure {
  // Anything not below: a fault of the service or its schema.
  Fault,
  // No such record.
  NotFound,
  // The database could not be reached, was shutting down, refused the work
  // for now (read-only, serialization, deadlock) or a time-out ran out, and
  // certainly nothing took effect: the same request may succeed when tried again.
  Unavailable,
  // A write went out and no answer came back: it may or may not have taken
  // effect, so trying it again blindly could do it twice.
  OutcomeUnknown,
};

struct StoreError {
  std::string text;
  Failure kind = Failure::Fault;
  // The server's five-character error code, when the server answered one.
  std::string sqlState{};

  bool IsNotFound() const { return kind == Failure::NotFound; }
  bool IsUnavailable() const { return kind == Failure::Unavailable; }
  bool IsUniqueViolation() const { return sqlState == "23505"; }
  // No record answers: none has the key, or the key is a value the database
  // cannot compare with a stored one (SQLSTATE class 22, data exception).
  bool NamesNoRecord() const { return IsNotFound() || sqlState.starts_with("22"); }
};

// What every store operation gives back: nothing, or what went wrong.
using Error = std::optional<StoreError>;

// A stored value no record can hold (see ReadValue): the row was written
// past the service. The text names the table, the row's key and the column.
StoreError UnreadableValue(std::string_view table, std::uint64_t key, std::string_view column,
                           std::string_view value);

inline StoreError NotFoundError() {
  return StoreError{std::string(kRecordNotFound), Failure::NotFound};
}

}  // namespace store
