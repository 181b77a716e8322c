/*
 * Takes a token from its text to its claims in stages; the first stage that fails ends the run
 * with an empty result, so a caller cannot tell which one refused. The text is split at its dots,
 * header and claims are decoded and parsed, the signature is recomputed over the text as it
 * arrived, and the time limits are tested last.
 */
#include "token/verify.hpp"

#include <string>

#include "token/base64url.hpp"
#include "token/hmac.hpp"

namespace token {
namespace {

// Views into the caller's token, valid only as long as that text lives.
struct Segments {
  std::string_view signingInput;  // header and claims segments with the dot between them
  std::string_view header;
  std::string_view claims;
  std::string_view signature;
};

// Exactly two dots, so exactly three segments.
std::optional<Segments> SplitSegments(std::string_view token) {
  const std::size_t first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = token.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  if (token.find('.', second + 1) != std::string_view::npos) return std::nullopt;
  // For "ab.cde.f", first is 2 and second is 6, so claims starts at 3 and takes 6 - 2 - 1 = 3
  // characters. Empty segments pass here.
  return Segments{
      .signingInput = token.substr(0, second),
      .header = token.substr(0, first),
      .claims = token.substr(first + 1, second - first - 1),
      .signature = token.substr(second + 1),
  };
}

std::optional<JsonObject> ReadSegment(std::string_view segment) {
  const std::optional<std::string> text = DecodeBase64Url(segment);
  if (!text) return std::nullopt;
  return ReadJsonObject(*text);
}

std::optional<Algorithm> AlgorithmOf(const JsonObject& header) {
  const JsonMember* alg = header.Find("alg");
  // A header of null parses as an object with no members and ends here.
  if (alg == nullptr || alg->kind != JsonKind::kString) return std::nullopt;
  return AlgorithmNamed(alg->text);
}

bool SignatureMatches(const Segments& segments, Algorithm algorithm, std::string_view secret) {
  const std::optional<std::string> given = DecodeBase64Url(segments.signature);
  if (!given) return false;
  const std::optional<std::string> expected = Sign(algorithm, secret, segments.signingInput);
  return expected && SameBytes(*expected, *given);
}

}  // namespace

std::optional<Claims> VerifyToken(std::string_view token, std::string_view secret,
                                  std::chrono::system_clock::time_point now) {
  if (secret.empty()) return std::nullopt;
  const std::optional<Segments> segments = SplitSegments(token);
  if (!segments) return std::nullopt;
  const std::optional<JsonObject> header = ReadSegment(segments->header);
  if (!header) return std::nullopt;
  // Not const, so that the return below can move the claims out.
  std::optional<Claims> claims = ReadSegment(segments->claims);
  if (!claims) return std::nullopt;
  const std::optional<Algorithm> algorithm = AlgorithmOf(*header);
  if (!algorithm || !SignatureMatches(*segments, *algorithm, secret)) return std::nullopt;
  if (!IsCurrent(*claims, now)) return std::nullopt;
  return claims;
}

}  // namespace token
