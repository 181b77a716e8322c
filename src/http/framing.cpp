/*
 * Judges a parsed request head before its body is read, using only its fields and keeping no
 * state. The Host check runs first and can reject at once. A head with no Transfer-Encoding line
 * then passes, and the coding list is walked only when such a line stands without Content-Length
 * on HTTP/1.1.
 */
#include "http/framing.hpp"

#include <boost/beast/core/string.hpp>
#include <string_view>

namespace http {
namespace bhttp = boost::beast::http;

namespace {

constexpr unsigned kHttp11 = 11;

// uri-host [ ":" port ] from RFC 3986: reg-name, IPv4 or a bracketed IP literal.
bool IsHostCharacter(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=%:[]").find(c) != std::string_view::npos;
}

// An empty host passes, as the loop finds nothing to reject.
bool IsValidHost(std::string_view host) {
  for (const char c : host) {
    if (!IsHostCharacter(c)) return false;
  }
  return true;
}

std::string_view TrimmedWhitespace(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  // Text that is all blanks must stop here: substr(npos) would throw.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// True when the Transfer-Encoding lines, taken together, name one coding and
// it is chunked. Empty list elements are ignored, as the list syntax allows.
bool IsSingleChunked(const RequestHead& head) {
  int codings = 0;
  bool chunked = false;
  const auto [first, last] = head.equal_range(bhttp::field::transfer_encoding);
  for (auto line = first; line != last; ++line) {
    std::string_view rest = line->value();
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      const std::string_view coding = TrimmedWhitespace(rest.substr(0, comma));
      // Without the npos case, npos + 1 would wrap to 0 and the loop would never end.
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      if (coding.empty()) continue;
      ++codings;
      // Holds the verdict on the latest coding only, which is enough because the count must be 1:
      // "gzip, chunked" leaves true but counts 2.
      chunked = boost::beast::iequals(coding, "chunked");
    }
  }
  return codings == 1 && chunked;
}

}  // namespace

bool FollowsFramingRules(const RequestHead& head) {
  const std::size_t hosts = head.count(bhttp::field::host);
  if (hosts > 1 || (hosts == 0 && head.version() >= kHttp11)) return false;
  if (hosts == 1 && !IsValidHost(head[bhttp::field::host])) return false;

  if (head.count(bhttp::field::transfer_encoding) == 0) return true;
  return head.version() >= kHttp11 && head.count(bhttp::field::content_length) == 0 &&
         IsSingleChunked(head);
}

}  // namespace http
