/*
 * Parses client addresses, compares their leading bits and turns them into bucket keys. Mapped
 * IPv6 addresses become IPv4 during parsing, so the comparison and the key can go by the family
 * flag alone.
 */
#include "limits/address.hpp"

#include <boost/asio/ip/address.hpp>

namespace limits {

std::optional<Address> ParseAddress(std::string_view text) {
  // A zone (fe80::1%eth0) names an interface of this host, not a client.
  if (text.find('%') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  const boost::asio::ip::address parsed = boost::asio::ip::make_address(text, ec);
  if (ec) return std::nullopt;
  Address address;
  // Left as IPv6, all mapped addresses would share one bucket, since their first 64 bits are zero.
  if (parsed.is_v6() && parsed.to_v6().is_v4_mapped()) {
    const auto v4 = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, parsed.to_v6());
    address.v4 = true;
    const auto bytes = v4.to_bytes();
    std::copy(bytes.begin(), bytes.end(), address.bytes.begin());
  } else if (parsed.is_v4()) {
    address.v4 = true;
    const auto bytes = parsed.to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), address.bytes.begin());
  } else {
    address.bytes = parsed.to_v6().to_bytes();
  }
  return address;
}

// `prefixBits` must not exceed the family's Bits(); beyond 128 the loop would read past the array.
bool SharesPrefix(const Address& a, const Address& b, std::size_t prefixBits) {
  if (a.v4 != b.v4) return false;
  const std::size_t whole = prefixBits / 8;
  for (std::size_t i = 0; i < whole; ++i) {
    if (a.bytes[i] != b.bytes[i]) return false;
  }
  const std::size_t rest = prefixBits % 8;
  if (rest == 0) return true;
  // For a 20-bit prefix, two whole bytes are compared above and the mask 0xF0 keeps the third
  // byte's top four bits.
  const auto mask = static_cast<std::uint8_t>(0xFFU << (8 - rest));
  return (a.bytes[whole] & mask) == (b.bytes[whole] & mask);
}

std::string BucketKey(const Address& address) {
  // The family's mark first, so that no IPv4 key equals an IPv6 one.
  const std::size_t length = address.v4 ? 4 : kIpv6BucketPrefixBits / 8;
  std::string key(1, address.v4 ? '4' : '6');
  // The bytes go in raw, so a key is 5 or 9 bytes of binary data, not printable text.
  key.append(address.bytes.begin(), address.bytes.begin() + static_cast<std::ptrdiff_t>(length));
  return key;
}

}  // namespace limits
