#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "failure/expected.hpp"

// Password hashing with bcrypt, version "2a", cost 10. Both calls cost about
// 70 ms of CPU: run them on the CPU work pool, never on an event loop.
namespace crypto {

inline constexpr int kBcryptCost = 10;
// bcrypt's key setup reads at most this many bytes of a password.
inline constexpr std::size_t kBcryptMaxPasswordBytes = 72;

// The 60-character hash text of password with a fresh random salt; a fault
// when the password is longer than 72 bytes, holds a NUL byte, or the system
// gives no random bytes.
failure::Expected<std::string> HashPassword(std::string_view password);

// True when password hashes to stored. A stored text that is not a
// well-formed bcrypt hash never matches. Bytes past the 72nd are ignored.
bool CheckPassword(std::string_view stored, std::string_view password);

// The hash form: "$", a major version no higher than "2", an optional minor
// version, "$", two digits of cost between 04 and 31, "$", then 22 characters
// of salt and the hash, at least 59 bytes in all.
bool IsWellFormedHash(std::string_view stored);

}  // namespace crypto
