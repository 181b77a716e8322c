/*
 * Converts between bytes and unpadded base64url text. Both directions shift their input into a
 * small bit buffer and take groups off its top, six bits when encoding and eight when decoding, so
 * the order of bits is kept across byte boundaries.
 */
#include "token/base64url.hpp"

#include <cstddef>
#include <cstdint>

namespace token {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The six bits a character stands for, or nothing outside the alphabet.
std::optional<std::uint32_t> SextetOf(char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<std::uint32_t>(c - 'A');
  if (c >= 'a' && c <= 'z') return static_cast<std::uint32_t>(c - 'a' + 26);
  if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c - '0' + 52);
  if (c == '-') return 62;
  if (c == '_') return 63;
  return std::nullopt;
}

}  // namespace

std::string EncodeBase64Url(std::string_view bytes) {
  std::string text;
  // Four thirds of the size, rounded up: 1, 2 and 3 bytes need 2, 3 and 4 characters.
  text.reserve((bytes.size() * 4 + 2) / 3);
  std::uint32_t pending = 0;
  int pendingBits = 0;
  for (char c : bytes) {
    pending = (pending << 8) | static_cast<unsigned char>(c);
    pendingBits += 8;
    while (pendingBits >= 6) {
      pendingBits -= 6;
      text.push_back(kAlphabet[(pending >> pendingBits) & 0x3F]);
    }
    pending &= (1U << pendingBits) - 1;
  }
  // Two or four bits can be left over, filled with zeros on the right. The byte 0x4D gives T for
  // its first six bits, then 01 becomes 010000, which is Q.
  if (pendingBits > 0) text.push_back(kAlphabet[(pending << (6 - pendingBits)) & 0x3F]);
  return text;
}

std::optional<std::string> DecodeBase64Url(std::string_view text) {
  // One character holds six bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string bytes;
  bytes.reserve(text.size() * 3 / 4);
  std::uint32_t pending = 0;
  int pendingBits = 0;
  for (char c : text) {
    const std::optional<std::uint32_t> sextet = SextetOf(c);
    if (!sextet) return std::nullopt;
    pending = (pending << 6) | *sextet;
    pendingBits += 6;
    // At most six bits wait from before, so adding six completes no more than one byte.
    if (pendingBits >= 8) {
      pendingBits -= 8;
      bytes.push_back(static_cast<char>((pending >> pendingBits) & 0xFF));
      pending &= (1U << pendingBits) - 1;
    }
  }
  return bytes;
}

}  // namespace token
