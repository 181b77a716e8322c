#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/failure.hpp"

namespace {

TEST(StoreFailureTest, OutagesAreToldApartFromFaults) {
  struct Case {
    std::string sqlState;
    bool outage;
    bool stale;
  };
  const std::vector<Case> cases = {
      {"08006", true, false},   // connection failure
      {"08P01", true, false},   // protocol violation
      {"53300", true, false},   // too many connections
      {"57014", true, false},   // statement_timeout
      {"57P01", true, false},   // administrator shutdown
      {"57P03", true, false},   // cannot connect now
      {"55P03", true, false},   // lock_timeout
      {"55000", false, false},  // object not in prerequisite state
      {"23505", false, false},  // unique violation
      {"22P02", false, false},  // invalid text for a key
      {"0A000", false, true},   // cached plan must not change result type
      {"26000", false, true},   // prepared statement does not exist
      {"", false, false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.sqlState);
    EXPECT_EQ(store::IsOutageState(test.sqlState), test.outage);
    EXPECT_EQ(store::IsStaleStatementState(test.sqlState), test.stale);
  }
}

TEST(StoreFailureTest, OnlyAMissingStatementMeansTheServerLostThemAll) {
  EXPECT_TRUE(store::IsMissingStatementState("26000"));
  EXPECT_FALSE(store::IsMissingStatementState("0A000"));
}

TEST(StoreFailureTest, LostResultsAndConnectionsAreOutages) {
  EXPECT_TRUE(store::ResultError(nullptr).unavailable);
  EXPECT_TRUE(store::ConnectionError("connection refused").unavailable);
  EXPECT_EQ(store::ConnectionError("connection refused").text, "connection refused");
}

}  // namespace
