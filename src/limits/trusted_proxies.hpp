#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "failure/expected.hpp"
#include "limits/address.hpp"

namespace limits {

// The proxies whose X-Forwarded-For the limits believe (TRUSTED_PROXIES):
// addresses and CIDR ranges, IPv4 and IPv6.
class TrustedProxies {
 public:
  // A comma-separated list such as "127.0.0.1, 10.0.0.0/8, fd00::/8"; blanks
  // around entries are ignored and an empty list trusts no one. Any entry that
  // is not an address, optionally followed by /prefix within its family's
  // bits, fails the whole list with BadInput naming it. Bits past the prefix
  // are ignored (10.1.2.3/8 is 10.0.0.0/8).
  static failure::Expected<TrustedProxies> Parse(std::string_view list);

  bool Trusts(const Address& address) const;
  bool Empty() const { return ranges_.empty(); }

 private:
  struct Range {
    Address first;
    std::size_t prefixBits = 0;
  };
  std::vector<Range> ranges_;
};

}  // namespace limits
