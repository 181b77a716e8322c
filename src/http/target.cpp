#include "http/target.hpp"

#include <boost/beast/core/string.hpp>

namespace http {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> DecodePercent(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = HexValue(text[i + 1]);
    const int low = HexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    decoded.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return decoded;
}

// The path and query of an absolute-form target ("http://host/path?query"),
// the form a client talking to a proxy sends; nullopt for any other scheme.
std::optional<std::string_view> PathOfAbsoluteForm(std::string_view target) {
  const std::size_t colon = target.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = target.substr(0, colon);
  if (!boost::beast::iequals(scheme, "http") && !boost::beast::iequals(scheme, "https")) {
    return std::nullopt;
  }
  const std::string_view afterScheme = target.substr(colon + 3);
  const std::size_t authorityEnd = afterScheme.find_first_of("/?");
  if (authorityEnd == std::string_view::npos) return "/";
  return afterScheme.substr(authorityEnd);
}

}  // namespace

std::optional<Target> ParseTarget(std::string_view target) {
  // "*" is asked of the server as a whole (OPTIONS *) and matches no route.
  if (!target.starts_with('/') && target != "*") {
    const auto pathAndQuery = PathOfAbsoluteForm(target);
    if (!pathAndQuery) return std::nullopt;
    target = *pathAndQuery;
  }
  const std::size_t question = target.find('?');
  const std::string_view rawPath = target.substr(0, question);
  auto path = DecodePercent(rawPath);
  if (!path) return std::nullopt;
  Target result{rawPath.empty() ? std::string("/") : std::move(*path), {}};
  if (question != std::string_view::npos) result.rawQuery = target.substr(question + 1);
  return result;
}

}  // namespace http
