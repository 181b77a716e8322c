/*
 * Turns the setting's text into address ranges once, so that Trusts only compares prefixes until
 * one range matches.
 */
#include "limits/trusted_proxies.hpp"

#include <charconv>
#include <string>

#include "limits/list_entries.hpp"

namespace limits {
namespace {

failure::Failure Invalid(std::string_view entry) {
  return failure::BadInput(
      "TRUSTED_PROXIES has an entry that is neither an IP address nor a "
      "CIDR range: \"" +
      std::string(entry) + "\"");
}

}  // namespace

failure::Expected<TrustedProxies> TrustedProxies::Parse(std::string_view list) {
  TrustedProxies proxies;
  // SplitList returns one empty entry for an empty text, so a blank setting has to leave before
  // the loop.
  if (TrimBlanks(list).empty()) return proxies;
  for (const std::string_view entry : SplitList(list)) {
    const std::size_t slash = entry.find('/');
    const std::optional<Address> address = ParseAddress(entry.substr(0, slash));
    if (!address) return Invalid(entry);
    // An entry without a slash keeps the full width, which makes it a range of one address.
    std::size_t bits = address->Bits();
    if (slash != std::string_view::npos) {
      const std::string_view digits = entry.substr(slash + 1);
      // from_chars stops at the first character that is no digit, so "8x" parses as 8 and is
      // refused only by the check on end.
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
      if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
          bits > address->Bits()) {
        return Invalid(entry);
      }
    }
    proxies.ranges_.push_back({*address, bits});
  }
  return proxies;
}

bool TrustedProxies::Trusts(const Address& address) const {
  for (const Range& range : ranges_) {
    if (SharesPrefix(range.first, address, range.prefixBits)) return true;
  }
  return false;
}

}  // namespace limits
