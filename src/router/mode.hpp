#pragma once

#include <optional>
#include <string_view>

namespace router {

// The run mode is fixed once, before start-up, from SERVICE_MODE.
enum class Mode { Debug, Release, Test };

inline constexpr const char* kModeVariable = "SERVICE_MODE";

// Unset or empty means Debug; only the exact names "debug", "release" and "test" are accepted.
std::optional<Mode> ParseMode(const char* value);
void SetMode(Mode mode);
// Verbose mode prints the router's notice lines.
bool IsVerbose();

// A notice line: "[HTTP-debug] text", a line end added when missing; verbose mode only.
void Notice(std::string_view text);
void ErrorNotice(std::string_view text);  // the same, on standard error

}  // namespace router
