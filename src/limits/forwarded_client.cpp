/*
 * Picks one address per request by joining the entries of all headers into one list and stepping
 * back from its end while the address in hand is trusted.
 */
#include "limits/forwarded_client.hpp"

#include "limits/list_entries.hpp"

namespace limits {

std::optional<Address> LimitedClient(const TrustedProxies& proxies, std::string_view peer,
                                     const std::vector<std::string_view>& forwardedFor) {
  std::optional<Address> client = ParseAddress(peer);
  if (!client || !proxies.Trusts(*client)) return client;
  std::vector<std::string_view> entries;
  for (const std::string_view header : forwardedFor) {
    // Headers "a, b" and "c" give a, b, c, so the walk starts at c. The entries are views into the
    // caller's text.
    for (const std::string_view entry : SplitList(header)) entries.push_back(entry);
  }
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
    const std::optional<Address> hop = ParseAddress(*entry);
    if (!hop) return client;
    client = hop;
    if (!proxies.Trusts(*client)) return client;
  }
  return client;
}

}  // namespace limits
