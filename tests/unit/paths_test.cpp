/*
 * Checks text rules for request paths, redirects and client addresses with tables of inputs and
 * expected results. The redirect test runs two steps in sequence: RedirectTarget works out the
 * path from the request path and an optional forwarded prefix, then RedirectLocation escapes it
 * and appends the query. The address test shows how forwarding headers and the peer address
 * compete for the one address that is reported.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "requestlog/client_address.hpp"
#include "router/paths.hpp"
#include "router/redirect.hpp"

namespace {

TEST(RouterPathsTest, CleanPathNormalisesLexically) {
  struct Case {
    std::string input, expected;
  };
  // A ".." removes the segment before it. At the root of an absolute path it is dropped, but in a
  // relative path it stays: in "a/../../b" the first one cancels "a" and the second has nothing
  // left to cancel, which gives "../b". A relative path with nothing left becomes ".".
  const std::vector<Case> cases = {
      {"", "."},
      {"/", "/"},
      {"//", "/"},
      {"/flights/", "/flights"},
      {"//flights///42//", "/flights/42"},
      {"/./flights/./42/.", "/flights/42"},
      {"/flights/42/../7", "/flights/7"},
      {"/flights/..", "/"},
      {"/../..", "/"},
      {"/../flights", "/flights"},
      {"flights/..", "."},
      {"../../a", "../../a"},
      {"a/../../b", "../b"},
      {".", "."},
      {"./", "."},
      {"a/b/", "a/b"},
      {"/flights/:id/*rest", "/flights/:id/*rest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(router::CleanPath(c.input), c.expected);
  }
}

TEST(RouterPathsTest, JoinPathsKeepsTrailingSlashOfRelative) {
  struct Case {
    std::string prefix, relative, expected;
  };
  // The joined path is cleaned, which would lose a trailing slash, so a slash ending the relative
  // part has to be put back: "/api" with "//bookings//" gives "/api/bookings/". An empty relative
  // part leaves these prefixes unchanged.
  const std::vector<Case> cases = {
      {"/", "/flights", "/flights"},
      {"/flights", "/", "/flights/"},
      {"/flights", "/:id", "/flights/:id"},
      {"/", "/", "/"},
      {"/", "", "/"},
      {"/api/v1", "", "/api/v1"},
      {"/api/v1/", "flights/", "/api/v1/flights/"},
      {"/api", "//bookings//", "/api/bookings/"},
      {"/api", "../admin", "/admin"},
      {"/api", "./", "/api/"},
      {"", "flights", "flights"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix + " + " + c.relative);
    EXPECT_EQ(router::JoinPaths(c.prefix, c.relative), c.expected);
  }
}

TEST(RouterRedirectTest, TargetAndLocation) {
  struct Case {
    std::string name, path;
    // nullopt means no prefix was forwarded, which is a different input from an empty prefix
    // though both leave the path alone.
    std::optional<std::string> forwardedPrefix;
    std::string rawQuery, expectedLocation;
  };
  // The target is the path with its trailing slash toggled, except for the root. A prefix is
  // joined with a slash of its own, hence the double slash in "/api//flights". Characters are
  // stripped before slashes are merged: "/a/%/b" becomes "/a//b" and then "/a/b".
  const std::vector<Case> cases = {
      {"removes trailing slash", "/flights/", std::nullopt, "", "/flights"},
      {"adds trailing slash", "/flights", std::nullopt, "", "/flights/"},
      {"root stays root", "/", std::nullopt, "", "/"},
      {"keeps query", "/flights/", std::nullopt, "page=2", "/flights?page=2"},
      {"prefix", "/flights/", "/api", "", "/api//flights"},
      {"prefix adds slash", "/flights", "/api", "page=2", "/api//flights/?page=2"},
      {"relative prefix cleaned", "/flights/", "api//v1", "", "api/v1//flights"},
      {"prefix above root", "/flights/", "/../..", "", "/flights"},
      {"empty prefix ignored", "/flights/", "", "", "/flights"},
      {"prefix cannot name a host", "/flights/", "//evil.com", "", "/evilcom//flights"},
      {"path cannot name a host", "//evil.com/", std::nullopt, "", "/evil.com"},
      {"prefix characters stripped", "/x/", "/a_p.i;x<y>\"z", "", "/apixyz//x"},
      {"stripping merges slashes", "/x/", "/a/%/b", "", "/a/b//x"},
      {"non-ASCII prefix stripped", "/x/", "/caf\xc3\xa9", "", "/caf//x"},
      {"non-ASCII escaped", "/vols/\xc3\xa9t\xc3\xa9/", std::nullopt, "q=\xe2\x82\xac",
       "/vols/%C3%A9t%C3%A9?q=%E2%82%AC"},
      {"controls escaped", "/a\tb", std::nullopt, "x=\x7f", "/a%09b/?x=%7F"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string_view> prefix;
    if (c.forwardedPrefix) prefix = *c.forwardedPrefix;
    const std::string target = router::RedirectTarget(c.path, prefix);
    EXPECT_EQ(router::RedirectLocation(target, c.rawQuery), c.expectedLocation);
    // With a start position of 0, rfind can match nowhere but at the beginning. A target starting
    // with two slashes would send the browser to another host.
    EXPECT_NE(target.rfind("//", 0), 0U) << target;
  }
}

// 307 makes the client repeat the request with the same method and body, while after a 301 it may
// switch to GET. The comparison is case-sensitive, so "get" counts as another method.
TEST(RouterRedirectTest, StatusKeepsMethodExceptForGet) {
  EXPECT_EQ(router::RedirectStatus("GET"), 301);
  EXPECT_EQ(router::RedirectStatus("POST"), 307);
  EXPECT_EQ(router::RedirectStatus("HEAD"), 307);
  EXPECT_EQ(router::RedirectStatus("get"), 307);
}

TEST(RouterRedirectTest, BodyEscapesLocation) {
  EXPECT_EQ(router::RedirectBody("/flights"), "<a href=\"/flights\">Moved Permanently</a>.\n\n");
  // The location sits inside a quoted attribute, so both kinds of quotes are escaped as well as
  // the ampersand and the angle brackets.
  EXPECT_EQ(router::RedirectBody("/a?x=1&y=<\"'>"),
            "<a href=\"/a?x=1&amp;y=&lt;&#34;&#39;&gt;\">Moved Permanently</a>.\n\n");
}

TEST(ClientAddressTest, PrefersWellFormedForwardingHeaders) {
  struct Case {
    std::string name, peer, forwardedFor, realIp, expected;
  };
  // One bad or empty entry rules out the whole forwarded list, even if the leftmost entry is fine;
  // the real IP header is tried next and the peer last. The peer must itself be a bare IP address,
  // or the result is empty whatever the headers say.
  const std::vector<Case> cases = {
      {"leftmost forwarded", "10.0.0.2", "203.0.113.5, 10.0.0.1", "", "203.0.113.5"},
      {"bad forwarded, no real ip", "10.0.0.2", "bogus", "", "10.0.0.2"},
      {"bad forwarded, good real ip", "10.0.0.2", "203.0.113.5, bogus", "198.51.100.7",
       "198.51.100.7"},
      {"forwarded wins over real ip", "10.0.0.2", "203.0.113.5", "198.51.100.7", "203.0.113.5"},
      {"empty entry spoils header", "10.0.0.2", "203.0.113.5,", "", "10.0.0.2"},
      {"entries trimmed", "10.0.0.2", " \t203.0.113.5 ,10.0.0.1 ", "", "203.0.113.5"},
      {"real ip trimmed", "10.0.0.2", "", "  198.51.100.7\t", "198.51.100.7"},
      {"no headers", "10.0.0.2", "", "", "10.0.0.2"},
      {"blank header", "10.0.0.2", "   ", "", "10.0.0.2"},
      {"non-IP peer", "not-an-ip", "203.0.113.5", "", ""},
      {"peer with port", "10.0.0.2:8080", "", "", ""},
      {"empty peer", "", "203.0.113.5", "", ""},
      {"IPv6 peer canonical", "2001:DB8:0:0::1", "", "", "2001:db8::1"},
      {"IPv6 forwarded as written", "::1", "2001:DB8::5 , 10.0.0.1", "", "2001:DB8::5"},
      {"mapped IPv4 forwarded", "::1", "::ffff:1.2.3.4", "", "::ffff:1.2.3.4"},
      {"mapped IPv4 peer", "::ffff:10.0.0.2", "", "", "::ffff:10.0.0.2"},
      {"short IPv4 is not an address", "10.0.0.2", "10.1", "", "10.0.0.2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An address from a header keeps its spelling, apart from the blanks around it, while an IPv6
    // peer is returned in canonical lower-case form.
    EXPECT_EQ(requestlog::ClientAddress(c.peer, c.forwardedFor, c.realIp), c.expected);
  }
}

}  // namespace
