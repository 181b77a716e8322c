#pragma once

#include "models/record.hpp"

namespace models {

// The answer a keyed request was given, kept so that a retry with the same
// key gets it again. `Scope` names the route, the caller (0 where the route
// has none) and the client's key, separated by spaces, which a key cannot
// hold. Status 0 marks a key whose request has not answered yet; only its
// own transaction ever sees it so.
struct IdempotencyKey {
  std::string Scope;
  Timestamp CreatedAt;
  std::string RequestHash;  // SHA-256 of the request body, in hex
  std::uint64_t Status = 0;
  std::string Body;
};

template <>
struct RecordTraits<IdempotencyKey> {
  static constexpr std::string_view kName = "IdempotencyKey";
  static constexpr std::string_view kTable = "idempotency_keys";
  static constexpr auto kFields = std::make_tuple(
      Field<IdempotencyKey, std::string>{"Scope", "scope", "scope", "text", &IdempotencyKey::Scope,
                                         kPrimaryKey},
      // Indexed for the purge, which takes the oldest first.
      Field<IdempotencyKey, Timestamp>{"CreatedAt", "created_at", "created_at", "timestamptz",
                                       &IdempotencyKey::CreatedAt, kIndexed},
      Field<IdempotencyKey, std::string>{"RequestHash", "request_hash", "request_hash", "text",
                                         &IdempotencyKey::RequestHash},
      Field<IdempotencyKey, std::uint64_t>{"Status", "status", "status", "bigint",
                                           &IdempotencyKey::Status},
      Field<IdempotencyKey, std::string>{"Body", "body", "body", "text", &IdempotencyKey::Body});
};

}  // namespace models
