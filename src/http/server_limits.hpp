#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

// What one connection may cost the server. A slow or silent client is cut off
// by these, so it can never hold up the others.
namespace http::server_limits {

inline constexpr std::size_t kMaxHeaderBytes = 8UL * 1024;
inline constexpr std::uint64_t kMaxBodyBytes = 1024UL * 1024;

// A keep-alive connection may wait this long for its next request...
inline constexpr std::chrono::seconds kIdleTimeout{120};
// ...and, once a request has begun, must deliver all of it within this.
inline constexpr std::chrono::seconds kReadTimeout{30};
// Each write of an answer (a whole answer, or the head or one chunk of a
// streamed one) must be taken by the client within the send time-out
// (HTTP_SEND_TIMEOUT_MS, this by default), or the connection is reset.
inline constexpr std::chrono::milliseconds kDefaultSendTimeout{30'000};

// After refusing a request whose body is not read, unread input is drained for
// at most this long before closing, so the client sees the answer instead of a reset.
inline constexpr std::chrono::seconds kLingerTimeout{2};
inline constexpr std::size_t kLingerBytes = 256UL * 1024;

// When accept fails for want of descriptors or memory, accepting pauses this
// long before each retry instead of spinning on the failure...
inline constexpr std::chrono::milliseconds kAcceptPause{50};
// ...and one shortage is over once accepting has gone this long without one:
// the log has a line per shortage, not one for each failure or flap within it.
inline constexpr std::chrono::seconds kShortageQuiet{1};

// Requests in flight at shutdown get this long to finish.
inline constexpr std::chrono::seconds kShutdownGrace{10};

}  // namespace http::server_limits
