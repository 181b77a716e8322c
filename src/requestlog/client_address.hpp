#pragma once

#include <string>
#include <string_view>

namespace requestlog {

// Address of the client a request came from. peerAddress is the socket peer without its port.
// Forwarding headers are believed only when every entry in them is an IP address; the leftmost
// entry of X-Forwarded-For (or else X-Real-IP) is returned as written. Without a usable header
// the peer's address is returned in canonical form, and "" when the peer is not an IP address.
std::string ClientAddress(std::string_view peerAddress, std::string_view xForwardedFor,
                          std::string_view xRealIp);

}  // namespace requestlog
