#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "limits/address.hpp"
#include "limits/trusted_proxies.hpp"

namespace limits {

// The address a request's limits are counted under. The TCP peer, unless it
// is a trusted proxy: then X-Forwarded-For (`forwardedFor`, each of the
// request's headers of that name in order) is walked from the right, where
// the nearest proxy wrote, and the first address that is not a trusted proxy
// is the client. Everything left of it was written by the client and proves
// nothing. When every entry is trusted, the leftmost is taken; when the walk
// meets an entry that is not a plain address (a port, a name, garbage), the
// last address it passed is taken, or the peer when it passed none: either
// way an address a trusted proxy vouched for, never text a client chose.
// None when the peer is not an IP address.
std::optional<Address> LimitedClient(const TrustedProxies& proxies, std::string_view peer,
                                     const std::vector<std::string_view>& forwardedFor);

}  // namespace limits
