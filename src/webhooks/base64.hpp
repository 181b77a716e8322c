#pragma once

#include <optional>
#include <string>
#include <string_view>

// Standard base64 (RFC 4648 section 4, with padding), as the webhook secrets
// and signatures are written.
namespace webhooks {

std::string EncodeBase64(std::string_view bytes);
// Nothing for a text that is not padded base64 of the standard alphabet.
std::optional<std::string> DecodeBase64(std::string_view text);

}  // namespace webhooks
