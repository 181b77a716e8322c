// Catalogue reads on a streaming standby: taken there while it keeps up,
// asked again of the primary when it has not seen a record yet, and moved to
// the primary while it lags or is down.

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "api.hpp"
#include "metric_value.hpp"

namespace {

using namespace std::chrono_literals;
using itest::Json;
using itest::MetricValue;
using itest::Response;

void ControlCluster(const std::string& action) {
  const char* control = std::getenv("TEST_PG_CTL");
  ASSERT_NE(control, nullptr) << "TEST_PG_CTL is not set: run through scripts/test.sh";
  ASSERT_EQ(std::system(("'" + std::string(control) + "' " + action + " >/dev/null").c_str()), 0)
      << action;
}

class StandbyReadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* standbyPort = std::getenv("TEST_PG_STANDBY_PORT");
    if (standbyPort == nullptr) GTEST_SKIP() << "no standby: run through scripts/test.sh";
    itest::ServiceOptions options;
    options.dotenv = itest::ServiceSettings(database);
    options.dotenv->emplace("DB_READ_HOST", "127.0.0.1");
    options.dotenv->emplace("DB_READ_PORT", standbyPort);
    options.dotenv->emplace("DB_READ_MAX_LAG_MS", "1000");
    options.environment = {{"SERVICE_MODE", "release"}};
    service.emplace(options);
    http.emplace();
  }

  void TearDown() override {
    // The next test finds the standby as this one found it.
    if (!service) return;
    ControlCluster("standby-start");
    ControlCluster("standby-resume");
  }

  std::string Reads() {
    const auto body = Json(http->Request("GET", "/readyz").body);
    return body.IsObject() && body.HasMember("reads") ? body["reads"].GetString() : "";
  }

  // Polls /readyz until reads go to `target`; false after the bound.
  bool AwaitReads(const std::string& target, std::chrono::seconds bound = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Reads() == target) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  double ReadsOn(const std::string& target) {
    return MetricValue(http->Request("GET", "/metrics").body,
                       "db_catalogue_reads_total{target=\"" + target + "\"}");
  }

  std::string NewFlight() {
    const Response created = http->Request("POST", "/flights/", R"({"airline":"S"})");
    EXPECT_EQ(created.status, 200) << created.body;
    return itest::IdOf(created);
  }

  itest::Database database;
  std::optional<itest::Service> service;
  std::optional<itest::Http> http;
};

TEST_F(StandbyReadsTest, ReadsTheCatalogueFromTheStandbyAndMissesFallBackToThePrimary) {
  const std::string flight = NewFlight();
  ASSERT_TRUE(AwaitReads("standby"));
  const double before = ReadsOn("standby");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(http->Request("GET", "/flights/" + flight).status, 200);
  EXPECT_EQ(http->Request("GET", "/flights/?limit=5").status, 200);
  EXPECT_GE(ReadsOn("standby") - before, 6);

  // A flight the standby has not replayed yet is found on the primary.
  ControlCluster("standby-pause");
  const std::string fresh = NewFlight();
  const double onPrimary = ReadsOn("primary");
  const Response found = http->Request("GET", "/flights/" + fresh);
  EXPECT_EQ(found.status, 200) << found.body;
  EXPECT_GE(ReadsOn("primary") - onPrimary, 1);
  // Writes go on, the paused standby falls behind, and reads leave it.
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (Reads() != "primary" && std::chrono::steady_clock::now() < deadline) NewFlight();
  EXPECT_EQ(Reads(), "primary");
  const std::string latest = NewFlight();
  EXPECT_EQ(http->Request("GET", "/flights/" + latest).status, 200);
  ControlCluster("standby-resume");
  EXPECT_TRUE(AwaitReads("standby"));
}

TEST_F(StandbyReadsTest, AStoppedStandbyLeavesReadsToThePrimaryUntilItIsBack) {
  const std::string flight = NewFlight();
  ASSERT_TRUE(AwaitReads("standby"));
  ControlCluster("standby-stop");
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(http->Request("GET", "/flights/" + flight).status, 200);
    EXPECT_EQ(http->Request("GET", "/flights/").status, 200);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(Reads(), "primary");
  EXPECT_EQ(http->Request("GET", "/readyz").status, 200);
  ControlCluster("standby-start");
  EXPECT_TRUE(AwaitReads("standby"));
  EXPECT_EQ(http->Request("GET", "/flights/" + flight).status, 200);
}

}  // namespace
