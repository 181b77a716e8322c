/*
 * Computes the pieces of a redirect answer: target path, Location value, status and HTML body.
 * Router::Redirect feeds the result of RedirectTarget to RedirectLocation, and that to
 * RedirectBody. Both path functions put the forwarded prefix in front first and collapse leading
 * slashes last.
 */
#include "router/redirect.hpp"

#include "router/paths.hpp"
#include "text/percent.hpp"

namespace router {
namespace {

bool IsSafePrefixChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
         c == '-';
}

// Keeps only characters that cannot change how a client reads the Location header, then merges
// slashes that the removal may have brought together.
std::string SanitisePrefix(std::string_view prefix) {
  std::string safe;
  for (char c : prefix) {
    if (!IsSafePrefixChar(c)) continue;
    // "/a/;/b" loses the ';', and the slash after it is skipped here, giving "/a/b".
    if (c == '/' && !safe.empty() && safe.back() == '/') continue;
    safe += c;
  }
  return safe;
}

std::string ToggleTrailingSlash(std::string path) {
  // A lone "/" is not stripped but becomes "//", which RedirectTarget collapses back to "/".
  if (path.size() > 1 && path.back() == '/') {
    path.pop_back();
  } else {
    path += '/';
  }
  return path;
}

// "//host/..." would be a protocol-relative URL pointing at another host.
std::string CollapseLeadingSlashes(std::string path) {
  std::size_t firstOther = path.find_first_not_of('/');
  // For "///" this is 3, and erasing 2 leaves "/"; "//host" becomes "/host".
  if (firstOther == std::string::npos) firstOther = path.size();
  if (firstOther > 1) path.erase(0, firstOther - 1);
  return path;
}

std::string Prefixed(std::string_view path, std::optional<std::string_view> forwardedPrefix) {
  std::string base(path);
  if (forwardedPrefix) {
    std::string prefix = CleanPath(*forwardedPrefix);
    // CleanPath turns an empty header into ".", which stands for no prefix. The prefix "/" with
    // the path "/x" gives "///x", so callers must collapse the leading slashes.
    if (prefix != ".") base = SanitisePrefix(prefix) + "/" + base;
  }
  return base;
}

}  // namespace

std::string RedirectTarget(std::string_view path, std::optional<std::string_view> forwardedPrefix) {
  return CollapseLeadingSlashes(ToggleTrailingSlash(Prefixed(path, forwardedPrefix)));
}

std::string PrefixedPath(std::string_view path, std::optional<std::string_view> forwardedPrefix) {
  return CollapseLeadingSlashes(Prefixed(path, forwardedPrefix));
}

std::string RedirectLocation(std::string_view target, std::string_view rawQuery) {
  // CR and LF lie below 0x20 and are escaped, so neither can end the header line early.
  constexpr auto outsidePrintable = [](unsigned char byte) { return byte < 0x20 || byte >= 0x7f; };
  std::string location;
  text::AppendPercentEscaped(location, target, outsidePrintable);
  if (!rawQuery.empty()) {
    location += '?';
    text::AppendPercentEscaped(location, rawQuery, outsidePrintable);
  }
  return location;
}

int RedirectStatus(std::string_view method) { return method == "GET" ? 301 : 307; }

std::string RedirectBody(std::string_view location) {
  std::string body = "<a href=\"";
  for (char c : location) {
    // Escaping keeps a quote in the location from closing the href attribute. Each input character
    // is looked at once, so an added '&' is not escaped again.
    switch (c) {
      case '&':
        body += "&amp;";
        break;
      case '<':
        body += "&lt;";
        break;
      case '>':
        body += "&gt;";
        break;
      case '"':
        body += "&#34;";
        break;
      case '\'':
        body += "&#39;";
        break;
      default:
        body += c;
    }
  }
  body += "\">Moved Permanently</a>.\n\n";
  return body;
}

}  // namespace router
