/*
 * Builds the text to sign once, then appends one signature per key in the order of `keys`.
 */
#include "webhooks/signature.hpp"

#include <fmt/format.h>

#include "token/hmac.hpp"
#include "webhooks/base64.hpp"

namespace webhooks {

std::string SignatureHeader(std::string_view id, std::int64_t timestamp, std::string_view body,
                            const std::vector<std::string>& keys) {
  // Id "a", timestamp 5 and body "{}" give "a.5.{}".
  const std::string signed_ = fmt::format("{}.{}.{}", id, timestamp, body);
  std::string header;
  for (const std::string& key : keys) {
    const std::optional<std::string> mac = token::Sign(token::Algorithm::kHS256, key, signed_);
    if (!mac) continue;  // OpenSSL failed: the receiver refuses, and the attempt is retried
    // Tests the header, not the key's position, so a skipped first key leaves no leading space.
    if (!header.empty()) header += ' ';
    header += "v1,";
    header += EncodeBase64(*mac);
  }
  // Empty when there are no keys or none could sign.
  return header;
}

}  // namespace webhooks
