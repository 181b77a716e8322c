#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace webhooks {

// The webhook-signature header of one attempt: "v1," + base64 of
// HMAC-SHA256(key, id + "." + timestamp + "." + body) for each key, space
// separated (the Standard Webhooks scheme).
std::string SignatureHeader(std::string_view id, std::int64_t timestamp, std::string_view body,
                            const std::vector<std::string>& keys);

}  // namespace webhooks
