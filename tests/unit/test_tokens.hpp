#pragma once

// Builds tokens for tests with OpenSSL alone, so that what the tests expect never comes from
// the code they check.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <string_view>

namespace test_tokens {

// Base64url without padding, from OpenSSL's standard base64.
inline std::string Base64Url(std::string_view bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()),
                                     static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(length));
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

// headerSegment.claimsSegment.signature, the segments taken as they are.
inline std::string SignSegments(std::string_view headerSegment, std::string_view claimsSegment,
                                std::string_view secret, const EVP_MD* digest = EVP_sha256()) {
  std::string input = std::string(headerSegment) + "." + std::string(claimsSegment);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLength = 0;
  HMAC(digest, secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &macLength);
  return input + "." + Base64Url(std::string_view(reinterpret_cast<const char*>(mac), macLength));
}

inline std::string MakeToken(std::string_view header, std::string_view claims,
                             std::string_view secret, const EVP_MD* digest = EVP_sha256()) {
  return SignSegments(Base64Url(header), Base64Url(claims), secret, digest);
}

inline constexpr std::string_view kHS256Header = R"({"alg":"HS256","typ":"JWT"})";

// The same bytes spelt with the unused low bits of the last character set; of a whole token,
// the last character of its signature.
inline std::string WithUnusedBitsSet(std::string text) {
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const std::size_t dot = text.rfind('.');
  const std::size_t segmentSize = dot == std::string::npos ? text.size() : text.size() - dot - 1;
  const std::size_t unusedBits = segmentSize % 4 == 2 ? 4 : segmentSize % 4 == 3 ? 2 : 0;
  if (unusedBits == 0) return text;
  const std::size_t value = kAlphabet.find(text.back());
  text.back() = kAlphabet[value | ((1U << unusedBits) - 1)];
  return text;
}

}  // namespace test_tokens
