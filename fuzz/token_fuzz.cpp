// Feeds arbitrary text to the access-token verifier and checks what must hold for any token.
// The first byte picks how the rest is used: as a whole token; as its first two segments,
// signed here; or as the decoded claims or header of a token signed here, so that inputs reach
// the JSON reading and the claim checks behind the signature.
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "token/base64url.hpp"
#include "token/claims.hpp"
#include "token/hmac.hpp"
#include "token/json_object.hpp"
#include "token/verify.hpp"

namespace {

constexpr std::string_view kSecret = "fuzz-secret";
constexpr std::string_view kHeader = R"({"alg":"HS256","typ":"JWT"})";
constexpr std::string_view kClaims = R"({"exp":4102444800,"user_id":42})";
const std::chrono::system_clock::time_point kNow{std::chrono::seconds(1700000000)};

void Require(bool condition) {
  if (!condition) std::abort();
}

token::Algorithm AlgorithmFor(std::uint8_t selector) {
  switch (selector % 3) {
    case 0:
      return token::Algorithm::kHS256;
    case 1:
      return token::Algorithm::kHS384;
    default:
      return token::Algorithm::kHS512;
  }
}

// The text up to its second dot (or all of it), with a signature appended.
std::string Signed(std::string_view text, token::Algorithm algorithm) {
  const std::size_t first = text.find('.');
  const std::size_t second = first == std::string_view::npos ? first : text.find('.', first + 1);
  const std::string_view input = text.substr(0, second);
  return std::string(input) + "." + token::EncodeBase64Url(*token::Sign(algorithm, kSecret, input));
}

std::string SignedJson(std::string_view header, std::string_view claims,
                       token::Algorithm algorithm) {
  return Signed(token::EncodeBase64Url(header) + "." + token::EncodeBase64Url(claims), algorithm);
}

void CheckBase64Url(std::string_view bytes) {
  const std::string text = token::EncodeBase64Url(bytes);
  Require(text.size() % 4 != 1 && token::DecodeBase64Url(text) == std::string(bytes));
  if (const std::optional<std::string> decoded = token::DecodeBase64Url(bytes)) {
    Require(decoded->size() == bytes.size() * 3 / 4);
  }
}

void CheckToken(std::string_view token) {
  const std::optional<token::Claims> claims = token::VerifyToken(token, kSecret, kNow);
  Require(claims.has_value() == token::VerifyToken(token, kSecret, kNow).has_value());
  if (!claims) return;
  // A signature made with one key never verifies with another, nor with none.
  Require(!token::VerifyToken(token, "other-secret", kNow));
  Require(!token::VerifyToken(token, "", kNow));
  Require(token::IsCurrent(*claims, kNow));
  const std::optional<std::uint64_t> userId = token::UserIdOf(*claims);
  if (!userId) return;
  const token::JsonMember* member = claims->Find("user_id");
  Require(member != nullptr && member->kind == token::JsonKind::kNumber);
  Require(member->number >= 0 && std::trunc(member->number) == static_cast<double>(*userId));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t selector = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const token::Algorithm algorithm = AlgorithmFor(selector >> 2);
  CheckBase64Url(text);
  switch (selector % 4) {
    case 0:
      CheckToken(text);
      break;
    case 1:
      CheckToken(Signed(text, algorithm));
      break;
    case 2:
      CheckToken(SignedJson(kHeader, text, algorithm));
      break;
    default:
      CheckToken(SignedJson(text, kClaims, algorithm));
      break;
  }
  return 0;
}
