/*
 * Hashes the bytes in one OpenSSL call and spells the digest in hex, throwing if that call fails.
 */
#include "crypto/sha256.hpp"

#include <openssl/evp.h>

#include <array>
#include <iterator>
#include <stdexcept>

#include <fmt/format.h>

namespace crypto {

std::string Sha256Hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  std::string hex;
  // Two digits per byte: 32 bytes give 64 characters, and a byte of 10 becomes "0a".
  hex.reserve(std::size_t{2} * length);
  for (unsigned int i = 0; i < length; ++i) {
    fmt::format_to(std::back_inserter(hex), "{:02x}", digest[i]);
  }
  return hex;
}

}  // namespace crypto
