#include "requestlog/client_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <optional>

namespace requestlog {
namespace {

std::string_view TrimWhiteSpace(std::string_view text) {
  constexpr std::string_view kWhiteSpace = " \t\r\n\v\f";
  const std::size_t first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(kWhiteSpace);
  return text.substr(first, last - first + 1);
}

// Parses an IPv4 or IPv6 address and renders it canonically; nullopt when it is neither.
std::optional<std::string> CanonicalIp(std::string_view text) {
  const std::string terminated(text);
  in6_addr v6{};
  in_addr v4{};
  char rendered[INET6_ADDRSTRLEN] = {};
  if (inet_pton(AF_INET, terminated.c_str(), &v4) == 1) {
    inet_ntop(AF_INET, &v4, rendered, sizeof rendered);
    return rendered;
  }
  if (inet_pton(AF_INET6, terminated.c_str(), &v6) == 1) {
    inet_ntop(AF_INET6, &v6, rendered, sizeof rendered);
    return rendered;
  }
  return std::nullopt;
}

bool IsIp(std::string_view text) { return CanonicalIp(text).has_value(); }

// Leftmost entry of a forwarding header, provided every entry in it is an IP address; a header
// with anything else in it may have been forged or mangled, so none of it is used.
std::optional<std::string_view> LeftmostForwardedIp(std::string_view header) {
  if (header.empty()) return std::nullopt;
  std::string_view leftmost;
  std::size_t start = 0;
  while (start <= header.size()) {
    std::size_t end = header.find(',', start);
    if (end == std::string_view::npos) end = header.size();
    const std::string_view entry = TrimWhiteSpace(header.substr(start, end - start));
    if (!IsIp(entry)) return std::nullopt;
    if (start == 0) leftmost = entry;
    start = end + 1;
  }
  return leftmost;
}

}  // namespace

std::string ClientAddress(std::string_view peerAddress, std::string_view xForwardedFor,
                          std::string_view xRealIp) {
  std::optional<std::string> peer = CanonicalIp(peerAddress);
  if (!peer) return "";
  for (std::string_view header : {xForwardedFor, xRealIp}) {
    if (auto forwarded = LeftmostForwardedIp(header)) return std::string(*forwarded);
  }
  return *peer;
}

}  // namespace requestlog
