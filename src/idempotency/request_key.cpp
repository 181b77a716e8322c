#include "idempotency/request_key.hpp"

#include <openssl/evp.h>

#include <array>
#include <iterator>
#include <stdexcept>

#include <fmt/format.h>

#include "text/visible.hpp"

namespace idempotency {

failure::Expected<std::optional<std::string_view>> KeyOf(const router::Request& request) {
  const auto [first, end] = request.equal_range(kKeyHeader);
  if (first == end) return std::optional<std::string_view>();
  const std::string_view key = first->value();
  if (std::next(first) != end || key.empty() || key.size() > kMaxKeyLength ||
      !text::IsVisibleAscii(key)) {
    return failure::Failure{failure::Kind::BadInput, std::string(kInvalidKey)};
  }
  return std::optional<std::string_view>(key);
}

std::string BodyHash(std::string_view body) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(body.data(), body.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  std::string hex;
  hex.reserve(std::size_t{2} * length);
  for (unsigned int i = 0; i < length; ++i)
    fmt::format_to(std::back_inserter(hex), "{:02x}", digest[i]);
  return hex;
}

}  // namespace idempotency
