// How instances share the pending deliveries (webhooks::ClaimDue and what settles a claim),
// two pools on one database standing for two instances: a claim skips what another holds,
// a lease that ran out is taken over, a late settle of a claim taken over changes nothing,
// and finished deliveries are purged after their week.

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "models/models.hpp"
#include "store/schema/migrate.hpp"
#include "store_fixture.hpp"
#include "webhooks/deliveries.hpp"

namespace {

using itest::Succeeded;
using namespace std::chrono_literals;

constexpr const char* kEndpoint = "0f1e2d3c4b5a";
constexpr int kEvents = 20;

class WebhookClaimsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    one_.emplace(database_.Name(), 2);
    other_.emplace(database_.Name(), 2);
    ASSERT_TRUE(
        Succeeded(one_->Run(store::Migrate<models::User, models::Flight, models::Booking,
                                           models::Passenger, models::Transaction>(one_->Pool()))));
    ASSERT_TRUE(Succeeded(one_->Run(webhooks::RegisterEndpoints(one_->Pool(), {kEndpoint}))));
    // Each booking's commit appends its event and the event's delivery.
    database_.Exec(
        "INSERT INTO flights (created_at, updated_at, seats_available) VALUES (now(), now(), 100);"
        "INSERT INTO bookings (created_at, updated_at, user_id, flight_id, status) "
        "SELECT now(), now(), 1, 1, 'confirmed' FROM generate_series(1, " +
        std::to_string(kEvents) + ")");
  }

  static std::set<std::uint64_t> Ids(const std::vector<webhooks::Delivery>& deliveries) {
    std::set<std::uint64_t> ids;
    for (const webhooks::Delivery& delivery : deliveries) ids.insert(delivery.id);
    return ids;
  }

  std::vector<webhooks::Delivery> Claim(itest::StoreLoop& loop, std::size_t most,
                                        std::chrono::milliseconds lease) {
    auto claimed = loop.Run(webhooks::ClaimDue(loop.Pool(), kEndpoint, most, lease));
    EXPECT_TRUE(Succeeded(claimed));
    return claimed ? *claimed : std::vector<webhooks::Delivery>{};
  }

  itest::Database database_;
  std::optional<itest::StoreLoop> one_;
  std::optional<itest::StoreLoop> other_;
};

TEST_F(WebhookClaimsTest, InstancesClaimApartAndTakeOverALeaseThatRanOut) {
  ASSERT_EQ(database_.Query("SELECT count(*) FROM webhook_deliveries")[0][0],
            std::to_string(kEvents));
  // `one` claims a few and dies holding them: it never settles.
  const auto held = Claim(*one_, 5, 800ms);
  ASSERT_EQ(held.size(), 5U);
  const auto rest = Claim(*other_, 100, 60s);
  EXPECT_EQ(rest.size(), static_cast<std::size_t>(kEvents - 5));
  for (const std::uint64_t id : Ids(rest)) EXPECT_FALSE(Ids(held).contains(id));
  EXPECT_TRUE(Claim(*other_, 100, 60s).empty()) << "claimed twice";
  for (const webhooks::Delivery& delivery : rest) {
    EXPECT_EQ(delivery.attempt, 1);
    EXPECT_EQ(delivery.event.type, "booking.created");
    EXPECT_TRUE(Succeeded(other_->Run(webhooks::Acknowledge(other_->Pool(), delivery))));
  }

  // Once the lease runs out, `other` takes the dead claims over, as their second attempt.
  std::this_thread::sleep_for(1s);
  const auto takenOver = Claim(*other_, 100, 60s);
  EXPECT_EQ(Ids(takenOver), Ids(held));
  for (const webhooks::Delivery& delivery : takenOver) EXPECT_EQ(delivery.attempt, 2);
  // A late word from the first claim changes nothing.
  const auto late = one_->Run(webhooks::Reschedule(one_->Pool(), held.front(), "late", 1ms, 3600s));
  ASSERT_TRUE(Succeeded(late));
  EXPECT_FALSE(*late);
  EXPECT_EQ(
      database_.Query("SELECT count(*) FROM webhook_deliveries WHERE last_error = 'late'")[0][0],
      "0");
  EXPECT_TRUE(Claim(*one_, 100, 60s).empty());
}

TEST_F(WebhookClaimsTest, ARetryPastTheWindowFailsAndFinishedOnesArePurgedAfterAWeek) {
  const auto claimed = Claim(*one_, 2, 60s);
  ASSERT_EQ(claimed.size(), 2U);
  const auto again =
      one_->Run(webhooks::Reschedule(one_->Pool(), claimed[0], "answered 500", 2000ms, 3600s));
  ASSERT_TRUE(Succeeded(again));
  EXPECT_FALSE(*again);
  const auto failed =
      one_->Run(webhooks::Reschedule(one_->Pool(), claimed[1], "answered 500", 2000ms, 1s));
  ASSERT_TRUE(Succeeded(failed));
  EXPECT_TRUE(*failed);
  EXPECT_EQ(database_.Query("SELECT state FROM webhook_deliveries WHERE id = " +
                            std::to_string(claimed[0].id))[0][0],
            "pending");
  database_.Exec(
      "UPDATE webhook_deliveries SET finished_at = now() - interval '8 days' "
      "WHERE state = 'failed'");
  const auto purged =
      one_->Run(webhooks::PurgeFinished(one_->Pool(), std::chrono::hours(24 * 7), 10));
  ASSERT_TRUE(Succeeded(purged));
  EXPECT_EQ(*purged, 1);
  EXPECT_EQ(database_.Query("SELECT count(*) FROM booking_events")[0][0], std::to_string(kEvents))
      << "the events stay";
}

}  // namespace
