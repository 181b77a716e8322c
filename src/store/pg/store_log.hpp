#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <source_location>
#include <string_view>

// The store's console log on standard output: failed statements, statements
// slower than kSlowThreshold, and error messages. Colours are always on.
namespace store::log {

inline constexpr std::chrono::milliseconds kSlowThreshold{200};

using Elapsed = std::chrono::duration<double, std::milli>;

void FailedStatement(const std::source_location& where, std::string_view error, Elapsed elapsed,
                     std::optional<std::int64_t> rows, std::string_view statement);
void SlowStatement(const std::source_location& where, Elapsed elapsed,
                   std::optional<std::int64_t> rows, std::string_view statement);
void ErrorMessage(const std::source_location& where, std::string_view message);

}  // namespace store::log
