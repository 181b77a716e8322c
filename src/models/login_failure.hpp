#pragma once

#include "models/record.hpp"

namespace models {

// Failed logins for one e-mail address within a fixed window, shared by every
// instance on the database. The address is kept only as the SHA-256 of its
// bytes, in hex: a row per address a client tried, each of one fixed size,
// whatever text it sent.
struct LoginFailure {
  std::string EmailHash;
  Timestamp WindowStart;
  std::uint64_t Count = 0;
};

template <>
struct RecordTraits<LoginFailure> {
  static constexpr std::string_view kName = "LoginFailure";
  static constexpr std::string_view kTable = "login_failures";
  static constexpr auto kFields = std::make_tuple(
      Field<LoginFailure, std::string>{"EmailHash", "email_hash", "email_hash", "text",
                                       &LoginFailure::EmailHash, kPrimaryKey},
      // Indexed for the purge, which takes the oldest first.
      Field<LoginFailure, Timestamp>{"WindowStart", "window_start", "window_start", "timestamptz",
                                     &LoginFailure::WindowStart, kIndexed},
      Field<LoginFailure, std::uint64_t>{"Count", "count", "count", "bigint",
                                         &LoginFailure::Count});
};

}  // namespace models
