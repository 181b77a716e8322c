#pragma once

#include <string>
#include <string_view>

namespace requestlog {

inline constexpr std::string_view kRequestIdHeader = "X-Request-ID";

// Whether a client's request id can be passed on as it is: 1 to 128
// visible ASCII characters, so it cannot break a header or a log line.
bool IsUsableRequestId(std::string_view id);

// 32 lowercase hex digits from a per-thread generator: unique enough to
// correlate logs, and taking no lock on the request path.
std::string NewRequestId();

// The client's id when usable, else a fresh one.
std::string RequestIdFor(std::string_view given);

}  // namespace requestlog
