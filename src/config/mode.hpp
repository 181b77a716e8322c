#pragma once

#include <optional>

namespace config {

// The run mode, read once at start-up from SERVICE_MODE and handed to what prints notices.
enum class Mode { Debug, Release, Test };

inline constexpr const char* kModeVariable = "SERVICE_MODE";

// Unset or empty means Debug; only the exact names "debug", "release" and "test" are accepted.
std::optional<Mode> ParseMode(const char* value);

// Debug mode prints the router's notice lines and the full panic report.
inline bool IsVerbose(Mode mode) { return mode == Mode::Debug; }

}  // namespace config
