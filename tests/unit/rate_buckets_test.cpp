/*
 * Drives the rate limiter with a hand-moved clock, so each expected wait is exact and no test
 * sleeps. A Take answers nullopt when it got a token and otherwise the time until the next one.
 * Each test, or each table case, builds its own clock and buckets, so no tokens carry over between
 * them.
 */
#include "limits/rate_buckets.hpp"

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "limits/address.hpp"

namespace {

using namespace std::chrono_literals;
using limits::RateBuckets;

// A clock the test moves by hand.
struct ManualClock {
  std::chrono::steady_clock::time_point now{};
  // The returned reader points back at this object, so the clock must outlive the buckets that
  // hold the reader and must not be moved meanwhile.
  limits::SteadyClock Reader() {
    return [this] { return now; };
  }
};

std::string Key(const std::string& address) {
  // The parse result is dereferenced unchecked, so pass only addresses that parse.
  return limits::BucketKey(*limits::ParseAddress(address));
}

// 10 a minute is one token every 6 s.
constexpr limits::Rate kTenAMinuteBurstThree{.perMinute = 10, .burst = 3};

TEST(RateBucketsTest, AFullBucketGivesItsBurstThenTheWaitForTheNextToken) {
  ManualClock clock;
  RateBuckets buckets(kTenAMinuteBurstThree, 100, clock.Reader());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(buckets.Take("a"), std::nullopt) << i;
  EXPECT_EQ(buckets.Take("a"), 6s);
  EXPECT_EQ(buckets.Take("b"), std::nullopt) << "each key has a bucket of its own";
}

TEST(RateBucketsTest, TokensComeBackAtTheRateAndTheWaitIsRoundedUpToWholeSeconds) {
  struct Case {
    std::chrono::milliseconds after;  // since the bucket was emptied
    std::optional<std::chrono::seconds> answer;
  };
  // Emptied at 0, the bucket has its next token at 6 s. After 500 ms, 5.5 s remain and round up to
  // 6; after 5001 ms, 999 ms remain and still read as 1 s, so a caller is not told to come back
  // too early.
  const Case cases[] = {
      {0ms, 6s}, {500ms, 6s}, {1000ms, 5s}, {5001ms, 1s}, {5999ms, 1s}, {6000ms, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.after.count());
    ManualClock clock;
    RateBuckets buckets(kTenAMinuteBurstThree, 100, clock.Reader());
    for (int i = 0; i < 3; ++i) ASSERT_EQ(buckets.Take("a"), std::nullopt);
    clock.now += c.after;
    EXPECT_EQ(buckets.Take("a"), c.answer);
  }
}

TEST(RateBucketsTest, ARestingBucketRefillsOnlyToItsBurst) {
  ManualClock clock;
  RateBuckets buckets(kTenAMinuteBurstThree, 100, clock.Reader());
  ASSERT_EQ(buckets.Take("a"), std::nullopt);
  // An hour at this rate would earn 600 tokens, yet just 3 may be there.
  clock.now += 1h;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(buckets.Take("a"), std::nullopt) << i;
  EXPECT_EQ(buckets.Take("a"), 6s);
}

TEST(RateBucketsTest, AnIpv6Slash64IsOneBucketAndIpv4AddressesAreEachTheirOwn) {
  struct Case {
    std::string first;
    std::string second;
    bool shared;
  };
  // The last pair has the same low 32 bits in both families and must still get two keys.
  const Case cases[] = {
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"192.0.2.1", "192.0.2.2", false},
      {"192.0.2.1", "::ffff:192.0.2.1", true},
      {"0.0.0.1", "::1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first + " " + c.second);
    ManualClock clock;
    RateBuckets buckets({.perMinute = 1, .burst = 1}, 100, clock.Reader());
    ASSERT_EQ(buckets.Take(Key(c.first)), std::nullopt);
    // With a burst of 1, the second Take meets a wait exactly when both addresses gave the same
    // key.
    EXPECT_EQ(buckets.Take(Key(c.second)).has_value(), c.shared);
  }
}

TEST(RateBucketsTest, AtCapacityTheBucketUsedLongestAgoMakesRoom) {
  ManualClock clock;
  RateBuckets buckets({.perMinute = 1, .burst = 1}, 2, clock.Reader());
  ASSERT_EQ(buckets.Take("old"), std::nullopt);
  ASSERT_EQ(buckets.Take("recent"), std::nullopt);
  ASSERT_TRUE(buckets.Take("old").has_value()) << "using it again makes it the most recent";
  ASSERT_EQ(buckets.Take("new"), std::nullopt);
  EXPECT_EQ(buckets.Size(), 2U);
  // This must come before the Take of "recent", which needs room again: at that point "old" would
  // be the one used longest ago and would be evicted.
  EXPECT_TRUE(buckets.Take("old").has_value()) << "kept";
  EXPECT_EQ(buckets.Take("recent"), std::nullopt) << "evicted, so full again";
}

}  // namespace
