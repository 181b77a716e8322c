#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// A client's IP address as the limits see it: its bytes, IPv4 or IPv6.
namespace limits {

struct Address {
  bool v4 = false;
  // An IPv4 address fills the first four bytes; the rest stay zero.
  std::array<std::uint8_t, 16> bytes{};

  std::size_t Bits() const { return v4 ? 32 : 128; }
  friend bool operator==(const Address&, const Address&) = default;
};

// An IPv4 or IPv6 address written plainly (no port, no brackets, no zone);
// an IPv4-mapped IPv6 address reads as the IPv4 address it maps, as the
// server reports its peers. None for anything else.
std::optional<Address> ParseAddress(std::string_view text);

// True when the first `prefixBits` bits of both are the same (and both are of
// one family).
bool SharesPrefix(const Address& a, const Address& b, std::size_t prefixBits);

// What one rate bucket stands for: an IPv4 address, or an IPv6 /64, since one
// subscriber is commonly given a whole /64.
inline constexpr std::size_t kIpv6BucketPrefixBits = 64;
std::string BucketKey(const Address& address);

}  // namespace limits
