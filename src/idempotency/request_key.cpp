/*
 * Tells an absent key header from an unusable one, and reduces a body to a fixed-length hash.
 */
#include "idempotency/request_key.hpp"

#include <iterator>

#include "crypto/sha256.hpp"
#include "text/visible.hpp"

namespace idempotency {

failure::Expected<std::optional<std::string_view>> KeyOf(const router::Request& request) {
  const auto [first, end] = request.equal_range(kKeyHeader);
  if (first == end) return std::optional<std::string_view>();
  const std::string_view key = first->value();
  // A repeated header fails even when its values agree, and an empty value counts as invalid, not
  // as absent.
  if (std::next(first) != end || key.empty() || key.size() > kMaxKeyLength ||
      !text::IsVisibleAscii(key)) {
    return failure::Failure{failure::Kind::BadInput, std::string(kInvalidKey)};
  }
  // The view points into `request` and must not outlive it.
  return std::optional<std::string_view>(key);
}

std::string BodyHash(std::string_view body) { return crypto::Sha256Hex(body); }

}  // namespace idempotency
