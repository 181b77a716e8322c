#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "models/flight.hpp"
#include "models/idempotency_key.hpp"
#include "models/login_failure.hpp"
#include "store/not_found.hpp"
#include "store/pg/pg_connection.hpp"
#include "store/rows.hpp"
#include "store/sqlstate.hpp"

namespace {

TEST(StoreFailureTest, OutagesAreToldApartFromFaults) {
  struct Case {
    std::string sqlState;
    bool outage;
    bool stale;
  };
  // No state is both an outage and stale, and some are neither. The first two characters are not
  // enough to decide: 55P03 is an outage while 55000 is not, and 25006 is while 25P02 is not.
  const std::vector<Case> cases = {
      {"08006", true, false},   // connection failure
      {"08P01", true, false},   // protocol violation
      {"53300", true, false},   // too many connections
      {"57014", true, false},   // statement_timeout
      {"57P01", true, false},   // administrator shutdown
      {"57P03", true, false},   // cannot connect now
      {"55P03", true, false},   // lock_timeout
      {"25006", true, false},   // read-only transaction (a primary restarting as a standby)
      {"40001", true, false},   // serialization failure: rolled back
      {"40P01", true, false},   // deadlock detected: rolled back
      {"25P02", false, false},  // in failed transaction
      {"42P01", false, false},  // undefined table
      {"42501", false, false},  // insufficient privilege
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

// The store log names a row it cannot read by its key column, a number or a
// text, so a record keyed by a text is named as one keyed by its ID.
TEST(StoreFailureTest, AnUnreadableRowIsNamedByItsOwnKey) {
  models::Flight flight;
  flight.ID = 5;
  models::IdempotencyKey key;
  key.Scope = "POST /flights/ 0 retry-1";
  models::LoginFailure login;
  login.EmailHash = "ab12";
  struct Case {
    std::string table;
    std::string rowKey;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"flights", store::RowKey(flight),
       "table flights, row id=5: column price holds x, which no record can hold"},
      {"idempotency_keys", store::RowKey(key),
       "table idempotency_keys, row scope=POST /flights/ 0 retry-1: column price holds x, which "
       "no record can hold"},
      {"login_failures", store::RowKey(login),
       "table login_failures, row email_hash=ab12: column price holds x, which no record can "
       "hold"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.table);
    const failure::Failure unreadable =
        store::UnreadableValue(test.table, test.rowKey, "price", "x");
    EXPECT_EQ(unreadable.kind, failure::Kind::Fault);
    EXPECT_EQ(unreadable.text, test.text);
  }
}

TEST(StoreFailureTest, OnlyAMissingStatementMeansTheServerLostThemAll) {
  // Both states count as stale above, but 0A000 concerns a statement the server still has, so it
  // says nothing about the others on that connection.
  EXPECT_TRUE(store::IsMissingStatementState("26000"));
  EXPECT_FALSE(store::IsMissingStatementState("0A000"));
}

TEST(StoreFailureTest, LostResultsAndConnectionsAreOutages) {
  EXPECT_TRUE(store::ResultError(nullptr).Is(failure::Kind::Unavailable));
  EXPECT_TRUE(store::ConnectionError("connection refused").Is(failure::Kind::Unavailable));
  EXPECT_EQ(store::ConnectionError("connection refused").text, "connection refused");
}

TEST(StoreFailureTest, AWriteSentWithoutAnswerIsNeitherAnOutageNorAFault) {
  const failure::Failure unknown = store::UnknownOutcomeError("server closed the connection");
  EXPECT_EQ(unknown.kind, failure::Kind::OutcomeUnknown);
  EXPECT_NE(unknown.text.find("outcome unknown"), std::string::npos) << unknown.text;
  EXPECT_NE(unknown.text.find("server closed the connection"), std::string::npos) << unknown.text;
}

TEST(StoreFailureTest, ALookupWhoseKeyTheDatabaseCannotCompareNamesNoRecord) {
  using failure::Kind;
  struct Case {
    failure::Failure failure;
    Kind asLookup;
  };
  const std::vector<Case> cases = {
      {store::NotFoundError(), Kind::NotFound},
      {{Kind::Fault, "invalid input syntax for type bigint", "22P02"}, Kind::BadKey},
      {{Kind::Fault, "value out of range", "22003"}, Kind::BadKey},
      {{Kind::Fault, "relation does not exist", "42P01"}, Kind::Fault},
      {{Kind::Fault, "permission denied", "42501"}, Kind::Fault},
      {{Kind::Unavailable, "read-only transaction", "25006"}, Kind::Unavailable},
      {store::ConnectionError("connection refused"), Kind::Unavailable},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.failure.text);
    const failure::Failure looked = store::AsLookupFailure(test.failure);
    EXPECT_EQ(looked.kind, test.asLookup);
    EXPECT_EQ(looked.NamesNoRecord(),
              test.asLookup == Kind::NotFound || test.asLookup == Kind::BadKey);
  }
}

}  // namespace
