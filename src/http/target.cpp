#include "http/target.hpp"

#include <boost/beast/core/string.hpp>

#include "text/percent.hpp"

namespace http {
namespace {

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
  auto path = text::DecodePercent(rawPath);
  if (!path) return std::nullopt;
  Target result{rawPath.empty() ? std::string("/") : std::move(*path), {}};
  if (question != std::string_view::npos) result.rawQuery = target.substr(question + 1);
  return result;
}

}  // namespace http
