/*
 * Checks that store::WithHostAddresses looks up host names and puts the addresses beside them in
 * the connection settings. Since it is a coroutine, Resolve runs it to its end on an event loop of
 * its own and returns the outcome as a plain value. The tests then read single settings through
 * Value or compare the whole list.
 */
#include <utility>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/pg/resolve.hpp"

namespace {

// On failure settings is empty and error holds the reason.
struct Resolved {
  std::optional<store::Keywords> settings;
  std::string error;
};

// The coroutine refers to the locals of this function, which is sound because run() returns only
// once the coroutine has finished.
Resolved Resolve(store::Keywords settings) {
  boost::asio::io_context context;
  Resolved resolved;
  boost::asio::co_spawn(
      context,
      [&]() -> boost::asio::awaitable<void> {
        resolved.settings = co_await store::WithHostAddresses(context.get_executor(),
                                                              std::move(settings), &resolved.error);
      },
      [](std::exception_ptr failure) {
        // Rethrowing here carries an exception out of context.run() and into the test, where it
        // would otherwise be dropped.
        if (failure) std::rethrow_exception(failure);
      });
  context.run();
  return resolved;
}

std::string Value(const store::Keywords& settings, const std::string& keyword) {
  for (const auto& [name, value] : settings) {
    if (name == keyword) return value;
  }
  // A marker instead of an empty text, so that a missing keyword differs from one set to nothing.
  return "<unset>";
}

TEST(ResolveTest, NamesGetAddressesBesideThem) {
  const Resolved resolved = Resolve({{"host", "localhost"}, {"port", "5432"}});
  ASSERT_TRUE(resolved.settings) << resolved.error;
  const std::string hostaddr = Value(*resolved.settings, "hostaddr");
  EXPECT_NE(hostaddr.find("127.0.0.1"), std::string::npos) << hostaddr;
  // One host entry per address, as libpq pairs them.
  const std::string hosts = Value(*resolved.settings, "host");
  EXPECT_EQ(std::count(hosts.begin(), hosts.end(), ','),
            std::count(hostaddr.begin(), hostaddr.end(), ','));
  EXPECT_TRUE(hosts.starts_with("localhost"));
  EXPECT_EQ(Value(*resolved.settings, "port"), "5432");
}

TEST(ResolveTest, WhatNeedsNoLookupIsKeptAsItIs) {
  // An empty host, a socket directory, literal addresses, a list of hosts, a hostaddr already
  // given and no host at all: the settings must come back equal to what went in.
  const std::vector<store::Keywords> cases = {
      {{"host", ""}},
      {{"host", "/var/run/postgresql"}},
      {{"host", "127.0.0.1"}},
      {{"host", "::1"}},
      {{"host", "a.example,b.example"}},
      {{"host", "db.example"}, {"hostaddr", "10.0.0.1"}},
      {{"dbname", "flights"}},
  };
  for (const store::Keywords& settings : cases) {
    const Resolved resolved = Resolve(settings);
    ASSERT_TRUE(resolved.settings) << resolved.error;
    EXPECT_EQ(*resolved.settings, settings);
  }
}

TEST(ResolveTest, UnknownNameFailsWithItsName) {
  // The .invalid domain is reserved never to exist, so the lookup fails on any network.
  const Resolved resolved = Resolve({{"host", "no-such-host.invalid"}});
  EXPECT_FALSE(resolved.settings);
  EXPECT_NE(resolved.error.find("no-such-host.invalid"), std::string::npos) << resolved.error;
}

}  // namespace
