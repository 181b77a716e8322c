#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "failure/expected.hpp"
#include "router/context.hpp"

// What makes two requests the same request: the client's Idempotency-Key and
// the bytes of the body.
namespace idempotency {

inline constexpr std::string_view kKeyHeader = "Idempotency-Key";
inline constexpr std::string_view kInvalidKey = "Invalid Idempotency-Key";
inline constexpr std::size_t kMaxKeyLength = 255;

// The request's key; none without the header. One header whose value is 1 to
// 255 visible ASCII characters, or the request fails with BadInput.
failure::Expected<std::optional<std::string_view>> KeyOf(const router::Request& request);

// SHA-256 of the body, in lowercase hex.
std::string BodyHash(std::string_view body);

}  // namespace idempotency
