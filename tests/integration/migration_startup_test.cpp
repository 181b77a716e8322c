#include <gtest/gtest.h>

#include "harness.hpp"

namespace {

// A view squatting on a table's name makes the migration's CREATE TABLE fail.
TEST(MigrationAtStartup, FailureIsLoggedThenEndsStartUp) {
  itest::Database database;
  database.Exec("CREATE VIEW flights AS SELECT 1 AS id");
  itest::ServiceOptions options;
  options.dotenv = itest::ServiceSettings(database);
  options.environment = {{"SERVICE_MODE", "release"}};
  options.awaitListening = false;
  itest::Service service(options);

  EXPECT_EQ(service.WaitExit(std::chrono::seconds(20)), 1);
  const std::string out = service.Stdout();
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

}  // namespace
