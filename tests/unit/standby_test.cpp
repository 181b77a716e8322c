/*
 * Checks the parts that decide whether a read may go to a standby: parsing of WAL positions, the
 * lag worked out from them, and what a failed read means for the standby. LagByPosition keeps
 * state between samples, so the order of the calls matters in its tests. Time is passed in as an
 * argument, which lets them cover a minute without waiting.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "store/standby/catalogue_reads.hpp"
#include "store/standby/standby.hpp"

namespace {

using namespace std::chrono_literals;

TEST(StandbyTest, ReadsWalPositions) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> position;
  };
  // A position is two hexadecimal halves of 32 bits, the first being the upper: 16/B374D848 is
  // 0x16 shifted left by 32 bits plus 0xB374D848. 100000000 needs 33 bits and is refused.
  const std::vector<Case> cases = {
      {"0/0", 0},
      {"16/B374D848", 0x16B374D848},
      {"FFFFFFFF/FFFFFFFF", 0xFFFFFFFFFFFFFFFF},
      {"0/1a", 0x1A},
      {"", std::nullopt},
      {"16B374D848", std::nullopt},
      {"/1", std::nullopt},
      {"1/", std::nullopt},
      {"1/2/3", std::nullopt},
      {"100000000/0", std::nullopt},
      {"-1/0", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(store::ParseLsn(c.text), c.position);
  }
}

// The lag is how long ago the primary was where the standby has replayed to;
// an idle primary leaves a standby that has caught up with no lag, however
// long ago it last replayed anything.
TEST(StandbyTest, TellsTheLagByWalPositions) {
  store::LagByPosition lag;
  const auto start = std::chrono::steady_clock::time_point();
  EXPECT_EQ(lag.Sample(start, 100, 100), 0ms);
  EXPECT_EQ(lag.Sample(start + 1s, 100, 100), 0ms);  // idle
  EXPECT_EQ(lag.Sample(start + 2s, 200, 100), 0ms);  // behind since now
  // Samples take the time, the position of the primary and the one replayed. The lag runs from
  // when the oldest position not yet replayed was noted: 150 is short of 200, noted at 2 s, so at
  // 3 s it is 1000 ms.
  EXPECT_EQ(lag.Sample(start + 3s, 300, 150), 1000ms);
  EXPECT_EQ(lag.Sample(start + 4s, 300, 250), 1000ms);  // 300 was noted at 3 s
  EXPECT_EQ(lag.Sample(start + 5s, 300, 300), 0ms);
  EXPECT_EQ(lag.Sample(start + 60s, 300, 300), 0ms);  // idle for a minute
}

TEST(StandbyTest, ALagPastTheNotedPositionsReadsAsTheirSpan) {
  store::LagByPosition lag;
  const auto start = std::chrono::steady_clock::time_point();
  std::chrono::milliseconds last{};
  for (std::uint64_t second = 1; second <= 2 * store::kMaxNotedPositions; ++second) {
    last = lag.Sample(start + std::chrono::seconds(second), second, 0);
  }
  // The standby never moves while twice as many positions arrive as are kept. The older half is
  // forgotten, so the lag spans from the oldest one kept to the newest, one second less than their
  // count.
  EXPECT_EQ(last, std::chrono::seconds(store::kMaxNotedPositions - 1));
}

TEST(StandbyTest, AsksThePrimaryAfterAMissOrAnOutageAndSkipsAStandbyItCannotReach) {
  struct Case {
    failure::Failure failure;
    bool askPrimary;
    bool stillUsable;
  };
  const std::vector<Case> cases = {
      {{failure::Kind::NotFound, "no row"}, true, true},
      {{failure::Kind::BadKey, "bad key"}, true, true},
      {{failure::Kind::Unavailable, "recovery conflict", "40001"}, true, true},
      {{failure::Kind::Unavailable, "connection refused"}, true, false},
      {{failure::Kind::Fault, "a row no answer can hold"}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure.text);
    store::StandbyHealth health;
    // The standby starts out as seen, so an unusable one below is the effect of the failure.
    health.Seen(true, 0);
    const store::CatalogueReads reads{.health = &health};
    // This call also updates health through the pointer, so it must come before Usable() is read.
    // Of the two Unavailable rows, the one with an SQLSTATE leaves the standby usable and the one
    // without does not.
    EXPECT_EQ(reads.AskPrimaryAfter(c.failure), c.askPrimary);
    EXPECT_EQ(health.Usable(), c.stillUsable);
  }
}

}  // namespace
