#pragma once

#include <optional>
#include <string>
#include <string_view>

// The keyed hashes that sign access tokens.
namespace token {

enum class Algorithm { kHS256, kHS384, kHS512 };

// The algorithm a token header names ("HS256", "HS384", "HS512"), or nothing for any other.
std::optional<Algorithm> AlgorithmNamed(std::string_view name);

// HMAC of data keyed with key; nothing when OpenSSL fails, so a failure can never compare
// equal to an empty signature.
std::optional<std::string> Sign(Algorithm algorithm, std::string_view key, std::string_view data);

// Equal length and bytes, taking the same time whichever byte differs.
bool SameBytes(std::string_view a, std::string_view b);

}  // namespace token
