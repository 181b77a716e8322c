/*
 * Checks how a proxy list is read and how the client address is then chosen from the peer and the
 * forwarded header values. The list tests cover TrustedProxies::Parse and Trusts, and the client
 * tests feed such lists to limits::LimitedClient. Expected addresses go through
 * limits::ParseAddress too, so results are compared as addresses and not as text.
 */
#include "limits/forwarded_client.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "limits/trusted_proxies.hpp"

namespace {

using limits::TrustedProxies;

// Parses a list that a test needs to be valid. ASSERT_TRUE cannot be used in a function that
// returns a value, so a bad list is recorded as a failure and a default TrustedProxies is
// returned, which avoids reading a missing result.
TrustedProxies Trusting(std::string_view list) {
  auto proxies = TrustedProxies::Parse(list);
  EXPECT_TRUE(proxies) << list;
  return proxies ? *proxies : TrustedProxies();
}

TEST(TrustedProxiesTest, ListsOfAddressesAndRanges) {
  struct Case {
    std::string list;
    std::string address;
    bool trusted;
  };
  const Case cases[] = {
      {"", "127.0.0.1", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {" 10.0.0.0/8 , 192.168.1.0/24", "10.200.3.4", true},
      {"10.0.0.0/8, 192.168.1.0/24", "192.168.2.1", false},
      {"10.1.2.3/8", "10.9.9.9", true},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"fd00::/8", "fd12:3456::1", true},
      {"fd00::/8", "fe80::1", false},
      {"::1", "::1", true},
      {"2001:db8::/127", "2001:db8::1", true},
      {"2001:db8::/127", "2001:db8::2", false},
      {"::ffff:10.0.0.1", "10.0.0.1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list + " / " + c.address);
    // The result of ParseAddress is dereferenced unchecked, so each address in the table must be
    // valid.
    EXPECT_EQ(Trusting(c.list).Trusts(*limits::ParseAddress(c.address)), c.trusted);
  }
}

// One bad entry fails the whole list, including the empty entry that a trailing or doubled comma
// makes.
TEST(TrustedProxiesTest, AnyEntryThatIsNoAddressOrRangeFailsTheList) {
  for (const std::string list :
       {"localhost", "10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/8x", "1.2.3.4:80", "[::1]",
        "10.0.0.1,", "10.0.0.1,,10.0.0.2", "10.0.0.0/-1", "fe80::1%eth0", "1.2.3"}) {
    SCOPED_TRACE(list);
    const auto parsed = TrustedProxies::Parse(list);
    // Fatal, because the error read below exists only when parsing failed.
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.Error().kind, failure::Kind::BadInput);
    EXPECT_NE(parsed.Error().text.find("TRUSTED_PROXIES"), std::string::npos);
  }
}

TEST(ForwardedClientTest, TheClientIsThePeerOrTheFirstUntrustedHopFromTheRight) {
  struct Case {
    std::string name;
    std::string trusted;
    std::string peer;
    std::vector<std::string_view> forwardedFor;
    std::string client;  // "" for none
  };
  const std::vector<Case> cases = {
      {"no proxies: the header is ignored", "", "198.51.100.7", {"203.0.113.1"}, "198.51.100.7"},
      {"untrusted peer: the header is ignored",
       "10.0.0.1",
       "198.51.100.7",
       {"203.0.113.1"},
       "198.51.100.7"},
      {"trusted peer without a header", "10.0.0.1", "10.0.0.1", {}, "10.0.0.1"},
      {"trusted peer, one hop", "10.0.0.1", "10.0.0.1", {"203.0.113.1"}, "203.0.113.1"},
      {"entries left of the client are the client's own words",
       "10.0.0.1",
       "10.0.0.1",
       {"192.0.2.99, 203.0.113.1"},
       "203.0.113.1"},
      {"a chain of trusted proxies in a range",
       "10.0.0.0/8",
       "10.0.0.1",
       {"192.0.2.99, 203.0.113.1, 10.0.0.3, 10.0.0.2"},
       "203.0.113.1"},
      {"several headers read as one list",
       "10.0.0.0/8",
       "10.0.0.1",
       {"192.0.2.99, 203.0.113.1", "10.0.0.2"},
       "203.0.113.1"},
      {"every entry trusted: the leftmost",
       "10.0.0.0/8",
       "10.0.0.1",
       {"10.0.0.5, 10.0.0.2"},
       "10.0.0.5"},
      {"garbage next to the peer: the peer", "10.0.0.1", "10.0.0.1", {"unknown"}, "10.0.0.1"},
      {"garbage behind a trusted hop: that hop",
       "10.0.0.0/8",
       "10.0.0.1",
       {"203.0.113.1, bogus, 10.0.0.2"},
       "10.0.0.2"},
      {"a port is not an address", "10.0.0.1", "10.0.0.1", {"203.0.113.1:4711"}, "10.0.0.1"},
      {"an empty header", "10.0.0.1", "10.0.0.1", {""}, "10.0.0.1"},
      {"IPv6 client behind an IPv6 proxy", "fd00::/8", "fd00::1", {"2001:db8::42"}, "2001:db8::42"},
      {"mapped IPv4 in the header", "10.0.0.1", "10.0.0.1", {"::ffff:203.0.113.1"}, "203.0.113.1"},
      {"peer that is no address", "10.0.0.1", "", {"203.0.113.1"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<limits::Address> client =
        limits::LimitedClient(Trusting(c.trusted), c.peer, c.forwardedFor);
    // No client is expected when the peer itself is no address, even though the header holds a
    // valid one.
    if (c.client.empty()) {
      EXPECT_FALSE(client.has_value());
    } else {
      ASSERT_TRUE(client.has_value());
      EXPECT_EQ(*client, *limits::ParseAddress(c.client));
    }
  }
}

}  // namespace
