/*
 * Starts the service on databases prepared by hand and checks what its migration makes of them.
 * One test puts a view in the migration's way and reads the exit status, both output streams and
 * the tables left behind. The other starts on earlier flights tables, then stores, changes and
 * searches flights over HTTP. In both, the database has to be prepared before the Service object
 * is constructed, because the migration runs during start-up.
 */
#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "api.hpp"
#include "harness.hpp"

namespace {

// A view squatting on a table's name makes the migration's CREATE TABLE fail.
TEST(MigrationAtStartup, FailureIsLoggedThenEndsStartUp) {
  itest::Database database;
  database.Exec("CREATE VIEW flights AS SELECT 1 AS id");
  itest::ServiceOptions options;
  options.dotenv = itest::ServiceSettings(database);
  options.environment = {{"SERVICE_MODE", "release"}};
  // This start is meant to end before the service listens, so there is no listening to wait for.
  options.awaitListening = false;
  itest::Service service(options);

  // Waiting for the exit comes first, so that the output read below is that of a finished process.
  EXPECT_EQ(service.WaitExit(std::chrono::seconds(20)), 1);
  const std::string out = service.Stdout();
  // PostgreSQL keeps tables and views in one namespace, hence "relation already exists" although
  // the object in the way is a view. Standard output carries the SQLSTATE and the failed
  // statement, standard error the closing message.
  EXPECT_NE(out.find("relation \"flights\" already exists (SQLSTATE 42P07)"), std::string::npos)
      << out;
  EXPECT_NE(out.find("CREATE TABLE \"flights\" (\"id\" bigserial,"), std::string::npos) << out;
  EXPECT_NE(service.Stderr().find(
                " Failed to migrate database: ERROR: relation \"flights\" already exists"),
            std::string::npos)
      << service.Stderr();
  EXPECT_EQ(out.find("Listening"), std::string::npos);
  // The tables before the failing one were created, and nothing after it.
  EXPECT_EQ(database.Query("SELECT count(*) FROM pg_tables WHERE tablename = 'users'")[0][0], "1");
  EXPECT_EQ(database.Query("SELECT count(*) FROM pg_tables WHERE tablename = 'bookings'")[0][0],
            "0");
}

// Departure and arrival are text here, so a row can hold the word 'stored' as its arrival and be
// found by it later. The closing semicolon lets each case append its own statements.
constexpr const char* kFlightsBeforeSearch =
    "CREATE TABLE flights (id bigserial PRIMARY KEY, created_at timestamptz, "
    "updated_at timestamptz, deleted_at timestamptz, airline text, \"from\" text, "
    "\"to\" text, departure text, arrival text, price decimal, seats_available bigint);";
// About 3,000 characters compression cannot shrink: longer than a btree entry.
constexpr const char* kLongText =
    "(SELECT string_agg(md5((g * 7)::text), '') FROM generate_series(1, 94) AS g)";

// A database an earlier version wrote, with texts longer than a btree entry
// from before the search, or with the previous version's search index over
// the texts themselves: the service starts on it, stores such texts and finds them.
TEST(MigrationAtStartup, SucceedsWhateverTheTextsStoredAndThenStoresAnyText) {
  // The second case creates its function first because the index expression calls it, and
  // PostgreSQL accepts only IMMUTABLE functions in an index. Its row has short names, as that
  // index covers the texts themselves.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"long texts from before the search",
       std::string(kFlightsBeforeSearch) +
           "INSERT INTO flights (created_at, updated_at, airline, \"from\", \"to\", departure, "
           "arrival, price, seats_available) SELECT now(), now(), t, t, t, "
           "'2027-01-05T09:00:00Z', 'stored', 1, 1 FROM " +
           kLongText + " AS long(t)"},
      {"the previous version's search index",
       std::string(kFlightsBeforeSearch) +
           "CREATE FUNCTION rfc3339_seconds(stamp text) RETURNS numeric LANGUAGE sql IMMUTABLE "
           "RETURN NULL::numeric;"
           "CREATE INDEX idx_flights_route_departure ON flights "
           "(\"from\", \"to\", rfc3339_seconds(departure)) WHERE deleted_at IS NULL;"
           "INSERT INTO flights (created_at, updated_at, \"from\", \"to\", departure, arrival) "
           "VALUES (now(), now(), 'AMS', 'JFK', '2027-01-05T09:00:00Z', 'stored')"},
  };
  for (const auto& [name, setup] : cases) {
    SCOPED_TRACE(name);
    itest::Database database;
    database.Exec(setup);
    const std::string text = database.Query("SELECT " + std::string(kLongText))[0][0];
    // An md5 is 32 hex digits and 94 of them are joined: 94 * 32 = 3008.
    ASSERT_EQ(text.size(), 3008U);
    // This is the long text in the first case and AMS in the second.
    const std::string stored =
        database.Query("SELECT \"from\" FROM flights WHERE arrival = 'stored'")[0][0];
    itest::ServiceOptions options;
    options.dotenv = itest::ServiceSettings(database);
    options.environment = {{"SERVICE_MODE", "release"}};
    itest::Service service(options);
    ASSERT_TRUE(service.Running()) << service.Stderr();

    itest::Http http;
    const itest::Response before = http.Request("GET", "/flights/?from=" + stored);
    EXPECT_NE(before.body.find(R"("arrival":"stored")"), std::string::npos) << before.body;
    const std::string flight = fmt::format(
        R"({{"airline":"{0}","from":"{0}","to":"{0}","departure":"2027-01-05T09:00:00Z",)"
        R"("arrival":"sent","seats_available":1}})",
        text);
    const itest::Response created = http.Request("POST", "/flights/", flight);
    ASSERT_EQ(created.status, 200) << created.body;
    // Only the arrival is sent, so the long texts must survive the update. The new value also sets
    // this flight apart from the stored one, which in the first case has the same texts and
    // departure.
    const itest::Response changed =
        http.Request("PUT", "/flights/" + itest::IdOf(created), R"({"arrival":"changed"})");
    EXPECT_EQ(changed.status, 200) << changed.body;
    for (const std::string parameter : {"from", "to", "airline"}) {
      // The lower bound equals the flight's own departure, so the search must include the bound
      // itself.
      const itest::Response found = http.Request(
          "GET", "/flights/?" + parameter + "=" + text + "&departure_from=2027-01-05T09:00:00Z");
      EXPECT_EQ(found.status, 200) << found.body;
      EXPECT_NE(found.body.find(R"("arrival":"changed")"), std::string::npos) << parameter;
    }
    // In the second case this shows that start-up dropped the old index, in the first that none
    // was created under that name.
    EXPECT_EQ(database.Query("SELECT count(*) FROM pg_indexes WHERE indexname = "
                             "'idx_flights_route_departure'")[0][0],
              "0");
  }
}

}  // namespace
