#pragma once

#include <utility>

#include <optional>
#include <type_traits>
#include <variant>

#include "failure/failure.hpp"

namespace failure {

// A value, or the Failure that kept it from being made: the one way every
// layer below the handlers answers. Expected<> holds no value. True when it
// holds a value; a Failure converts to it, so `return Fault("...");` fails.
template <class T = void>
class [[nodiscard]] Expected {
 public:
  // A value-initialised value, as std::expected; asio needs it to carry a
  // coroutine's result.
  Expected() requires std::is_default_constructible_v<T> : state_(std::in_place_index<0>) {}
  Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}            // NOLINT
  Expected(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}  // NOLINT

  explicit operator bool() const { return state_.index() == 0; }
  T& operator*() { return std::get<0>(state_); }
  const T& operator*() const { return std::get<0>(state_); }
  T* operator->() { return &std::get<0>(state_); }
  const T* operator->() const { return &std::get<0>(state_); }
  const Failure& Error() const { return std::get<1>(state_); }

 private:
  std::variant<T, Failure> state_;
};

template <>
class [[nodiscard]] Expected<void> {
 public:
  Expected() = default;
  Expected(Failure failure) : failure_(std::move(failure)) {}  // NOLINT

  explicit operator bool() const { return !failure_; }
  const Failure& Error() const { return *failure_; }

 private:
  std::optional<Failure> failure_;
};

}  // namespace failure
