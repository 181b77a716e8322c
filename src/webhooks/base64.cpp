/*
 * Converts between bytes and padded base64 with OpenSSL's block functions, checking length and
 * alphabet before decoding.
 */
#include "webhooks/base64.hpp"

#include <openssl/evp.h>

#include <algorithm>

namespace webhooks {
namespace {

bool InAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

}  // namespace

std::string EncodeBase64(std::string_view bytes) {
  // Four characters for each started group of three bytes, so 4 bytes give 8. EVP_EncodeBlock also
  // writes a NUL, which lands on the string's own terminator.
  std::string text(4 * ((bytes.size() + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(written));
  return text;
}

std::optional<std::string> DecodeBase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < 2 && text[text.size() - 1 - padding] == '=') ++padding;
  const std::string_view body = text.substr(0, text.size() - padding);
  // EVP_DecodeBlock itself would skip surrounding whitespace. This also refuses '=' anywhere but
  // in the last two places.
  if (!std::ranges::all_of(body, InAlphabet)) return std::nullopt;
  std::string bytes(3 * text.size() / 4, '\0');
  // EVP_DecodeBlock counts the padding's zero bytes in its length.
  const int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                      reinterpret_cast<const unsigned char*>(text.data()),
                                      static_cast<int>(text.size()));
  if (written < 0) return std::nullopt;
  // "TQ==" decodes to 3 bytes with padding 2, which leaves the single byte "M".
  bytes.resize(static_cast<std::size_t>(written) - padding);
  return bytes;
}

}  // namespace webhooks
