/*
 * Computes and compares the HMACs used for token signatures, through OpenSSL. A header's algorithm
 * name is turned into an Algorithm, which selects the digest that Sign uses; the result is raw
 * bytes, not text.
 */
#include "token/hmac.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <climits>

namespace token {
namespace {

const EVP_MD* DigestOf(Algorithm algorithm) {
  switch (algorithm) {
    case Algorithm::kHS256:
      return EVP_sha256();
    case Algorithm::kHS384:
      return EVP_sha384();
    case Algorithm::kHS512:
      return EVP_sha512();
  }
  return nullptr;
}

}  // namespace

// The match is exact and case-sensitive, so "hs256" and "none" both give nothing.
std::optional<Algorithm> AlgorithmNamed(std::string_view name) {
  if (name == "HS256") return Algorithm::kHS256;
  if (name == "HS384") return Algorithm::kHS384;
  if (name == "HS512") return Algorithm::kHS512;
  return std::nullopt;
}

std::optional<std::string> Sign(Algorithm algorithm, std::string_view key, std::string_view data) {
  const EVP_MD* digest = DigestOf(algorithm);
  // HMAC takes the key length as an int, so a longer key is refused before the cast below could
  // change its size.
  if (digest == nullptr || key.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLength = 0;
  if (HMAC(digest, key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac,
           &macLength) == nullptr ||
      macLength == 0) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(mac), macLength);
}

bool SameBytes(std::string_view a, std::string_view b) {
  // The sizes must be compared first, since CRYPTO_memcmp reads the same number of bytes from
  // both.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace token
