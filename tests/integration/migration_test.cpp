// The schema migration in-process against a fresh database on the test cluster.

#include <utility>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "models/models.hpp"
#include "store/schema/migrate.hpp"
#include "store/startup.hpp"
#include "store_fixture.hpp"

namespace {

using itest::Rows;

// The catalogue as the migration leaves it, including each table's and each
// column's row version, which any ALTER of them changes.
const std::vector<std::string> kSnapshotQueries = {
    "SELECT table_name, column_name, data_type, column_default, is_nullable "
    "FROM information_schema.columns WHERE table_schema = current_schema() "
    "ORDER BY table_name, ordinal_position",
    "SELECT tablename, indexname, indexdef FROM pg_indexes "
    "WHERE schemaname = current_schema() ORDER BY 1, 2",
    "SELECT conrelid::regclass::text, conname, contype::text, pg_get_constraintdef(oid) "
    "FROM pg_constraint WHERE connamespace = current_schema()::regnamespace ORDER BY 1, 2",
    "SELECT relname, relkind::text, xmin::text FROM pg_class "
    "WHERE relnamespace = current_schema()::regnamespace ORDER BY 1",
    "SELECT c.relname, a.attname, a.xmin::text FROM pg_attribute a "
    "JOIN pg_class c ON c.oid = a.attrelid "
    "WHERE c.relnamespace = current_schema()::regnamespace AND a.attnum > 0 ORDER BY 1, 2",
    "SELECT stxname, pg_get_statisticsobjdef(oid), xmin::text FROM pg_statistic_ext "
    "WHERE stxnamespace = current_schema()::regnamespace ORDER BY 1",
};

// The flights' indexes as the migration leaves them, by name.
const Rows kFlightIndexNames = {
    {"flights_pkey"},
    {"idx_flights_airline_search"},
    {"idx_flights_deleted_at"},
    {"idx_flights_departure"},
    {"idx_flights_from_search"},
    {"idx_flights_id_departure"},
    {"idx_flights_route_search"},
    {"idx_flights_to_search"},
};

// A text of about 3,000 characters that compression cannot shrink: too long
// for a btree entry of its own.
constexpr const char* kLongText =
    "(SELECT string_agg(md5(g::text), '') FROM generate_series(1, 94) AS g)";

// Takes its rows by value, so the caller's copy keeps its order. The expected rows below are built
// table by table while the queries sort in the database, whose text order need not match a
// byte-wise sort, so both sides go through here before they are compared. Duplicates stay in, so
// an extra or missing row still shows.
Rows Sorted(Rows rows) {
  std::ranges::sort(rows);
  return rows;
}

// Runs the migration through the startup path, on whichever database itest::TestDatabase() names
// at that moment. The seven models listed here account for seven of the ten tables the tests
// expect. The other three, booking_events, webhook_endpoints and webhook_deliveries, have no model
// in this list and must still come out of the same call.
failure::Expected<> Migrate() {
  return store::RunAtStartup(itest::TestDatabase(), [](store::Pool& pool) {
    return store::Migrate<models::User, models::Flight, models::Booking, models::Passenger,
                          models::Transaction, models::IdempotencyKey, models::LoginFailure>(pool);
  });
}

// Gives one Rows for each query, in the order of kSnapshotQueries. Callers pick results by
// position (0 for columns, 1 for indexes, 2 for constraints), so a new query belongs at the end of
// that list, or those positions shift.
std::vector<Rows> Snapshot(itest::Database& database) {
  std::vector<Rows> snapshot;
  for (const std::string& query : kSnapshotQueries) snapshot.push_back(database.Query(query));
  return snapshot;
}

// Migrating a second time finds nothing to do, and so runs no statement
// that could fail or be logged.
void ExpectSecondMigrateChangesNothing(itest::Database& database) {
  // Comparing with a snapshot taken just before the second run needs no list of expected rows, so
  // the check works for any starting schema, such as a users table with an additional column. It
  // holds only if the first migration has already succeeded on this database.
  const std::vector<Rows> before = Snapshot(database);
  // Created after the first snapshot and read right after Migrate, so that the text compared below
  // is what the second run printed.
  itest::CapturedStdout output;
  EXPECT_TRUE(itest::Succeeded(Migrate()));
  EXPECT_EQ(output.Text(), "");
  EXPECT_EQ(Snapshot(database), before);
}

// Builds the whole expected catalogue by hand in three lists, then compares each with the matching
// snapshot query. A table, column, index or constraint that the migration adds must be added here
// too, since the comparison is for equality and not for inclusion.
TEST(MigrationTest, CreatesEveryTableFromNothing) {
  itest::Database database;
  // Migrate takes no database argument and asks itest::TestDatabase() instead, so this has to come
  // before it.
  itest::UseDatabase(database.Name());
  itest::CapturedStdout output;
  // Ends the test on failure, since the comparisons below would only report a half-made schema.
  ASSERT_TRUE(itest::Succeeded(Migrate()));
  EXPECT_EQ(output.Text(), "");

  // Holds only what differs between the tables whose key is a serial id. The loop below adds the
  // id and the three timestamps to each, and gives the columns named here no default and "YES" for
  // nullable.
  const std::vector<std::pair<std::string, Rows>> ownColumns = {
      {"users", {{"name", "text"}, {"email", "text"}, {"password", "text"}, {"role", "text"}}},
      {"flights",
       {{"airline", "text"},
        {"from", "text"},
        {"to", "text"},
        {"departure", "text"},
        {"arrival", "text"},
        {"price", "numeric"},
        {"seats_available", "bigint"}}},
      {"bookings", {{"user_id", "bigint"}, {"flight_id", "bigint"}, {"status", "text"}}},
      {"passengers",
       {{"booking_id", "bigint"}, {"name", "text"}, {"age", "bigint"}, {"gender", "text"}}},
      {"transactions",
       {{"booking_id", "bigint"},
        {"amount", "numeric"},
        {"status", "text"},
        {"payment_mode", "text"}}},
  };
  // The rows follow the select lists of the first three snapshot queries: table, column, type,
  // default and nullability; table, index and definition; table, constraint, type letter and
  // definition.
  Rows columns;
  Rows indexes;
  Rows constraints;
  for (const auto& [table, own] : ownColumns) {
    // A bigserial id shows up as a bigint whose default draws on a sequence named after the table.
    // For users the default reads nextval('users_id_seq'::regclass), and the primary key makes the
    // column "NO" for nullable.
    columns.push_back({table, "id", "bigint", "nextval('" + table + "_id_seq'::regclass)", "NO"});
    for (const char* stamp : {"created_at", "updated_at", "deleted_at"}) {
      // A column without a default has a null column_default, which the query helper gives as an
      // empty string.
      columns.push_back({table, stamp, "timestamp with time zone", "", "YES"});
    }
    for (const auto& column : own) columns.push_back({table, column[0], column[1], "", "YES"});
    // PostgreSQL backs a primary key with a unique index of the same name, so the key is expected
    // twice: here as an index and below as a constraint of type "p".
    indexes.push_back(
        {table, table + "_pkey",
         "CREATE UNIQUE INDEX " + table + "_pkey ON public." + table + " USING btree (id)"});
    indexes.push_back({table, "idx_" + table + "_deleted_at",
                       "CREATE INDEX idx_" + table + "_deleted_at ON public." + table +
                           " USING btree (deleted_at)"});
    constraints.push_back({table, table + "_pkey", "p", "PRIMARY KEY (id)"});
  }
  // A unique constraint likewise needs two rows, its index and the constraint itself with type
  // "u". A plain unique index would give only the first, so the pair tells the two apart.
  indexes.push_back({"users", "uni_users_email",
                     "CREATE UNIQUE INDEX uni_users_email ON public.users USING btree (email)"});
  constraints.push_back({"users", "uni_users_email", "u", "UNIQUE (email)"});
  // The loop variable is a std::string and not a const char*, because the names below are joined
  // to literals with +.
  for (const std::string table : {"passengers", "transactions"}) {
    indexes.push_back({table, "idx_" + table + "_booking_id",
                       "CREATE INDEX idx_" + table + "_booking_id ON public." + table +
                           " USING btree (booking_id)"});
  }
  // Lists by owner and searches by route and departure, over live rows.
  indexes.push_back({"bookings", "idx_bookings_user_id_id",
                     "CREATE INDEX idx_bookings_user_id_id ON public.bookings USING btree "
                     "(user_id, id) WHERE (deleted_at IS NULL)"});
  // These are the key lists as PostgreSQL prints them back, not as the migration writes them: from
  // and to are quoted because they are reserved words, while airline is not. The comparison is on
  // text, so the order of the keys counts as well.
  const std::vector<std::pair<std::string, std::string>> searches = {
      {"idx_flights_from_search",
       "(search_key(\"from\"), id, rfc3339_instant(departure), search_key(\"to\"), "
       "search_key(airline))"},
      {"idx_flights_to_search",
       "(search_key(\"to\"), id, rfc3339_instant(departure), search_key(airline))"},
      {"idx_flights_airline_search", "(search_key(airline), id, rfc3339_instant(departure))"},
      {"idx_flights_route_search",
       "(search_key(\"from\"), search_key(\"to\"), id, rfc3339_instant(departure), "
       "search_key(airline))"},
      {"idx_flights_id_departure", "(id, rfc3339_instant(departure))"},
      {"idx_flights_departure",
       "(rfc3339_instant(departure), search_key(\"from\"), search_key(\"to\"), "
       "search_key(airline))"},
  };
  // Inside this loop, columns is the key list of one index and hides the outer list of expected
  // columns.
  for (const auto& [name, columns] : searches) {
    indexes.push_back(
        {"flights", name, "CREATE INDEX " + name + " ON public.flights USING btree " + columns});
  }
  // Keyed by text, not by a serial id.
  columns.push_back({"idempotency_keys", "scope", "text", "", "NO"});
  // As for the model tables above, everything outside the primary key is nullable and has no
  // default.
  columns.push_back({"idempotency_keys", "created_at", "timestamp with time zone", "", "YES"});
  columns.push_back({"idempotency_keys", "request_hash", "text", "", "YES"});
  columns.push_back({"idempotency_keys", "status", "bigint", "", "YES"});
  columns.push_back({"idempotency_keys", "body", "text", "", "YES"});
  indexes.push_back({"idempotency_keys", "idempotency_keys_pkey",
                     "CREATE UNIQUE INDEX idempotency_keys_pkey ON public.idempotency_keys USING "
                     "btree (scope)"});
  indexes.push_back({"idempotency_keys", "idx_idempotency_keys_created_at",
                     "CREATE INDEX idx_idempotency_keys_created_at ON public.idempotency_keys "
                     "USING btree (created_at)"});
  constraints.push_back({"idempotency_keys", "idempotency_keys_pkey", "p", "PRIMARY KEY (scope)"});
  // The key is NOT NULL because it is the primary key; the other two columns stay nullable.
  columns.push_back({"login_failures", "email_hash", "text", "", "NO"});
  columns.push_back({"login_failures", "window_start", "timestamp with time zone", "", "YES"});
  columns.push_back({"login_failures", "count", "bigint", "", "YES"});
  indexes.push_back({"login_failures", "login_failures_pkey",
                     "CREATE UNIQUE INDEX login_failures_pkey ON public.login_failures USING "
                     "btree (email_hash)"});
  indexes.push_back({"login_failures", "idx_login_failures_window_start",
                     "CREATE INDEX idx_login_failures_window_start ON public.login_failures "
                     "USING btree (window_start)"});
  constraints.push_back({"login_failures", "login_failures_pkey", "p", "PRIMARY KEY (email_hash)"});

  // The event log and its deliveries, with the constraints the log's rules need.
  for (const auto& [column, type, nullable] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"booking_id", "bigint", "NO"},
           {"version", "bigint", "NO"},
           {"type", "text", "NO"},
           {"actor", "bigint", "YES"},
           {"created_at", "timestamp with time zone", "NO"},
           {"booking", "jsonb", "NO"},
           {"hold", "jsonb", "YES"},
           {"record", "jsonb", "YES"}}) {
    // Nullability is given per column here, unlike for the model tables: an event must have its
    // booking, version, type, time and booking document, while actor, hold and record may be null.
    columns.push_back({"booking_events", column, type, "", nullable});
  }
  // The id stands apart because it is the one column of this table with a default. Adding it last
  // does no harm, as the lists are sorted before the comparison.
  columns.push_back(
      {"booking_events", "id", "bigint", "nextval('booking_events_id_seq'::regclass)", "NO"});
  indexes.push_back({"booking_events", "booking_events_pkey",
                     "CREATE UNIQUE INDEX booking_events_pkey ON public.booking_events USING "
                     "btree (id)"});
  // The index behind the unique constraint: two events of one booking cannot share a version,
  // while the same version may occur under different bookings.
  indexes.push_back({"booking_events", "uni_booking_events_version",
                     "CREATE UNIQUE INDEX uni_booking_events_version ON public.booking_events "
                     "USING btree (booking_id, version)"});
  constraints.push_back({"booking_events", "booking_events_pkey", "p", "PRIMARY KEY (id)"});
  constraints.push_back(
      {"booking_events", "uni_booking_events_version", "u", "UNIQUE (booking_id, version)"});
  // Keyed by the endpoint text itself, so this table has no sequence and no id column, and one
  // endpoint can be registered only once.
  columns.push_back({"webhook_endpoints", "endpoint", "text", "", "NO"});
  columns.push_back({"webhook_endpoints", "registered_at", "timestamp with time zone", "", "NO"});
  indexes.push_back({"webhook_endpoints", "webhook_endpoints_pkey",
                     "CREATE UNIQUE INDEX webhook_endpoints_pkey ON public.webhook_endpoints USING "
                     "btree (endpoint)"});
  constraints.push_back(
      {"webhook_endpoints", "webhook_endpoints_pkey", "p", "PRIMARY KEY (endpoint)"});
  for (const auto& [column, type, nullable] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"event_id", "bigint", "NO"},
           {"endpoint", "text", "NO"},
           {"state", "text", "NO"},
           {"attempts", "integer", "NO"},
           {"created_at", "timestamp with time zone", "NO"},
           {"next_attempt_at", "timestamp with time zone", "NO"},
           {"finished_at", "timestamp with time zone", "YES"},
           {"last_error", "text", "YES"}}) {
    // Only finished_at and last_error may be null. That state may not be matters for the two
    // partial indexes below.
    columns.push_back({"webhook_deliveries", column, type, "", nullable});
  }
  columns.push_back({"webhook_deliveries", "id", "bigint",
                     "nextval('webhook_deliveries_id_seq'::regclass)", "NO"});
  indexes.push_back({"webhook_deliveries", "webhook_deliveries_pkey",
                     "CREATE UNIQUE INDEX webhook_deliveries_pkey ON public.webhook_deliveries "
                     "USING btree (id)"});
  // The two partial indexes split the table by state. A row with state 'pending' is only in this
  // one, and a row with another state only in the next. As state is NOT NULL, no row falls outside
  // both. PostgreSQL prints the literal with its cast, as 'pending'::text.
  indexes.push_back({"webhook_deliveries", "idx_webhook_deliveries_due",
                     "CREATE INDEX idx_webhook_deliveries_due ON public.webhook_deliveries USING "
                     "btree (endpoint, next_attempt_at) WHERE (state = 'pending'::text)"});
  indexes.push_back({"webhook_deliveries", "idx_webhook_deliveries_finished",
                     "CREATE INDEX idx_webhook_deliveries_finished ON public.webhook_deliveries "
                     "USING btree (finished_at) WHERE (state <> 'pending'::text)"});
  constraints.push_back({"webhook_deliveries", "webhook_deliveries_pkey", "p", "PRIMARY KEY (id)"});

  // The constraint triggers that append the events, deferred to each change's commit.
  for (const char* table : {"bookings", "passengers", "transactions"}) {
    // PostgreSQL records a constraint trigger in pg_constraint with type "t", so the triggers turn
    // up in the third query, under names such as booking_events_of_bookings. The definition
    // printed there covers only the deferral; neither the trigger's events nor its function is
    // compared.
    constraints.push_back({table, std::string("booking_events_of_") + table, "t",
                           "TRIGGER DEFERRABLE INITIALLY DEFERRED"});
  }

  // Only the first three results have rows that can be written down beforehand. The other three
  // contain xmin, a transaction number that differs from run to run, so they serve only to compare
  // two snapshots of one database.
  const std::vector<Rows> snapshot = Snapshot(database);
  EXPECT_EQ(Sorted(snapshot[0]), Sorted(columns));
  EXPECT_EQ(Sorted(snapshot[1]), Sorted(indexes));
  EXPECT_EQ(Sorted(snapshot[2]), Sorted(constraints));
  // Asked for again without xmin, for that reason. The statistics cover the pair of search keys
  // that idx_flights_route_search starts with.
  EXPECT_EQ(database.Query("SELECT stxname, pg_get_statisticsobjdef(oid) FROM pg_statistic_ext"),
            (Rows{{"stat_flights_route_search",
                   "CREATE STATISTICS public.stat_flights_route_search (mcv) ON "
                   "search_key(\"from\"), search_key(\"to\") FROM flights"}}));

  ExpectSecondMigrateChangesNothing(database);
}

// The flights table as versions before the search made it.
constexpr const char* kFlightsBeforeSearch =
    "CREATE TABLE flights (id bigserial PRIMARY KEY, created_at timestamptz, "
    "updated_at timestamptz, deleted_at timestamptz, airline text, \"from\" text, "
    "\"to\" text, departure text, arrival text, price decimal, seats_available bigint);"
    "CREATE INDEX idx_flights_deleted_at ON flights (deleted_at);";

// The search index of the previous version, over the texts themselves. Its
// function read departures as rfc3339_instant does; its body does not matter here.
constexpr const char* kPreviousSearchIndex =
    "CREATE FUNCTION rfc3339_seconds(stamp text) RETURNS numeric LANGUAGE sql IMMUTABLE "
    "RETURN NULL::numeric;"
    "CREATE INDEX idx_flights_route_departure ON flights "
    "(\"from\", \"to\", rfc3339_seconds(departure)) WHERE deleted_at IS NULL;";

// The result is compared without sorting, so kFlightIndexNames has to be listed in the order this
// query returns.
constexpr const char* kFlightIndexes =
    "SELECT indexname FROM pg_indexes WHERE tablename = 'flights' ORDER BY indexname";
// Gives a single row: "t" if each index in the schema is valid, "f" if at least one is not. The
// names alone would not do, because pg_indexes also lists an index whose concurrent build failed.
constexpr const char* kAllValid =
    "SELECT bool_and(i.indisvalid) FROM pg_index i JOIN pg_class c ON c.oid = i.indexrelid "
    "WHERE c.relnamespace = current_schema()::regnamespace";

TEST(MigrationTest, BringsExistingTablesUpToDateKeepingTheirData) {
  // failedBuild is kept apart from setup for two reasons: CREATE INDEX CONCURRENTLY cannot run
  // inside a transaction block, and its error is expected, whereas an error in setup would end the
  // test. The cases without such a build leave it empty.
  struct Case {
    std::string name;
    std::string setup;                                // the table as an earlier version left it
    std::vector<std::pair<std::string, Rows>> after;  // query and its rows after migrating
    std::string failedBuild = {};  // a concurrent index build that fails after the setup
  };
  // In the free-text case, 09:00Z and 10:00+01:00 are the same instant and both give 1799139600.
  // The word now, 30 February and a null give null, seen as an empty string, and do not stop the
  // index build. The long text is 94 md5 values of 32 characters, 3008 in all. The case with the
  // previous search index inserts such a text after migrating, which that index could not have
  // held. The failed build uses the name of a wanted index, so finding that name is not enough:
  // its definition and validity are compared too.
  const std::vector<Case> cases = {
      {"double precision price becomes nullable numeric without default",
       "CREATE TABLE flights (id bigserial PRIMARY KEY, airline text, "
       "price double precision NOT NULL DEFAULT 0);"
       "INSERT INTO flights (airline, price) VALUES ('A', 0), ('B', 199.99), "
       "('C', 1234567.125), ('D', 0.1)",
       {{"SELECT data_type, is_nullable, column_default IS NULL FROM information_schema.columns "
         "WHERE table_name = 'flights' AND column_name = 'price'",
         {{"numeric", "YES", "t"}}},
        {"SELECT airline, price::text FROM flights ORDER BY id",
         {{"A", "0"}, {"B", "199.99"}, {"C", "1234567.125"}, {"D", "0.1"}}},
        {"SELECT count(*) FROM information_schema.columns WHERE table_name = 'flights'",
         {{"11"}}}}},
      {"users gains role and keeps a column of its own",
       "CREATE TABLE users (id bigserial PRIMARY KEY, created_at timestamptz, "
       "updated_at timestamptz, deleted_at timestamptz, name text, email text, password text, "
       "nickname text, CONSTRAINT uni_users_email UNIQUE (email));"
       "INSERT INTO users (name, email, nickname) VALUES ('Ann', 'ann@example.com', 'annie')",
       {{"SELECT column_name, data_type FROM information_schema.columns "
         "WHERE table_name = 'users' ORDER BY ordinal_position",
         {{"id", "bigint"},
          {"created_at", "timestamp with time zone"},
          {"updated_at", "timestamp with time zone"},
          {"deleted_at", "timestamp with time zone"},
          {"name", "text"},
          {"email", "text"},
          {"password", "text"},
          {"nickname", "text"},
          {"role", "text"}}},
        {"SELECT name, nickname, role IS NULL FROM users", {{"Ann", "annie", "t"}}}}},
      {"users gains its unique e-mail constraint",
       "CREATE TABLE users (id bigserial PRIMARY KEY, created_at timestamptz, "
       "updated_at timestamptz, deleted_at timestamptz, name text, email text, password text, "
       "role text);"
       "INSERT INTO users (email) VALUES ('ann@example.com'), ('bob@example.com')",
       {{"SELECT conname, contype::text, pg_get_constraintdef(oid) FROM pg_constraint "
         "WHERE conrelid = 'users'::regclass ORDER BY conname",
         {{"uni_users_email", "u", "UNIQUE (email)"}, {"users_pkey", "p", "PRIMARY KEY (id)"}}},
        {"SELECT indexname FROM pg_indexes WHERE tablename = 'users' ORDER BY indexname",
         {{"idx_users_deleted_at"}, {"uni_users_email"}, {"users_pkey"}}},
        {"SELECT count(*) FROM users", {{"2"}}}}},
      {"flights with free-text departures gain the search indexes",
       std::string(kFlightsBeforeSearch) +
           "INSERT INTO flights (departure) VALUES ('2027-01-05T09:00:00Z'), ('now'), "
           "('2027-02-30T09:00:00Z'), (NULL), ('2027-01-05T10:00:00+01:00')",
       {{kFlightIndexes, kFlightIndexNames},
        {kAllValid, {{"t"}}},
        {"SELECT id, rfc3339_instant(departure)::text FROM flights ORDER BY id",
         {{"1", "1799139600"}, {"2", ""}, {"3", ""}, {"4", ""}, {"5", "1799139600"}}}}},
      {"flights with texts too long for an index of the texts themselves",
       std::string(kFlightsBeforeSearch) +
           "INSERT INTO flights (airline, \"from\", \"to\", departure) SELECT t, t, t, "
           "'2027-01-05T09:00:00Z' FROM " +
           kLongText + " AS long(t), generate_series(1, 3)",
       {{kFlightIndexes, kFlightIndexNames},
        {kAllValid, {{"t"}}},
        {"SELECT count(*) FROM flights WHERE search_key(\"from\") = search_key(" +
             std::string(kLongText) + ") AND length(\"from\") = 3008",
         {{"3"}}}}},
      {"flights of the previous version lose its search index over the texts themselves",
       std::string(kFlightsBeforeSearch) + kPreviousSearchIndex +
           "INSERT INTO flights (\"from\", \"to\") VALUES ('AMS', 'JFK')",
       {{kFlightIndexes, kFlightIndexNames},
        {kAllValid, {{"t"}}},
        {"INSERT INTO flights (\"from\") SELECT " + std::string(kLongText) +
             " RETURNING length(\"from\")",
         {{"3008"}}}}},
      {"flights with an index a failed concurrent build left behind get it built anew",
       std::string(kFlightsBeforeSearch) +
           "INSERT INTO flights (departure) VALUES ('2027-01-05T09:00:00Z'), "
           "('2027-01-05T09:00:00Z')",
       {{kFlightIndexes, kFlightIndexNames},
        {kAllValid, {{"t"}}},
        {"SELECT indexdef FROM pg_indexes WHERE indexname = 'idx_flights_departure'",
         {{"CREATE INDEX idx_flights_departure ON public.flights USING btree "
           "(rfc3339_instant(departure), search_key(\"from\"), search_key(\"to\"), "
           "search_key(airline))"}}}},
       // Two equal departures: the unique build fails, and leaves its index invalid.
       "CREATE UNIQUE INDEX CONCURRENTLY idx_flights_departure ON flights (departure)"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // A database for each case, so that tables and helper functions of one setup cannot meet those
    // of the next.
    itest::Database database;
    itest::UseDatabase(database.Name());
    database.Exec(test.setup);
    if (!test.failedBuild.empty()) {
      // The index has to be left behind invalid before the migration runs. The check after it is
      // an ASSERT because with a valid index, or none, the case would no longer test a rebuild.
      EXPECT_THROW(database.Exec(test.failedBuild), std::exception);
      ASSERT_EQ(database.Query(kAllValid), Rows{{"f"}});
    }
    // Nothing below means much on a failed migration, so this ends the test, including the cases
    // still to come.
    ASSERT_TRUE(itest::Succeeded(Migrate()));
    for (const auto& [query, rows] : test.after) {
      // Adds the query to the case name in a failure message, since one case has several queries.
      SCOPED_TRACE(query);
      // The order of rows matters here, so a query that returns several has its own ORDER BY. A
      // query may also write: the INSERT with RETURNING leaves its row in the table for the second
      // migration below.
      EXPECT_EQ(database.Query(query), rows);
    }
    // The setup made one table at most, so this shows that the other nine were created beside it
    // and that no working table of the migration stayed behind.
    EXPECT_EQ(database.Query("SELECT table_name FROM information_schema.tables "
                             "WHERE table_schema = current_schema() ORDER BY 1"),
              (Rows{{"booking_events"},
                    {"bookings"},
                    {"flights"},
                    {"idempotency_keys"},
                    {"login_failures"},
                    {"passengers"},
                    {"transactions"},
                    {"users"},
                    {"webhook_deliveries"},
                    {"webhook_endpoints"}}));
    // An upgrade step that failed to recognise its own result, such as a price that is already
    // numeric or an index already rebuilt, would run again here and show up as a changed row
    // version.
    ExpectSecondMigrateChangesNothing(database);
  }
}

// Instances starting together on one database take turns: each finds what the
// ones before it made, and none fails on a table another is creating.
TEST(MigrationTest, InstancesStartingTogetherMigrateOneAtATime) {
  itest::Database database;
  // Set once before the threads start, so that all four migrate the same empty database.
  itest::UseDatabase(database.Name());
  // Sized before the threads start and not resized while they run. Each thread writes only its own
  // element, so no lock is needed and no reference is left dangling.
  std::vector<failure::Expected<>> results(4);
  std::vector<std::thread> instances;
  for (std::size_t i = 0; i < results.size(); ++i) {
    // The index is captured by value because the loop goes on changing i while the thread runs.
    // The results can be captured by reference because they outlive the threads, which are joined
    // below.
    instances.emplace_back([&results, i] { results[i] = Migrate(); });
  }
  // The results may be read only after every join. A thread still joinable when the vector is
  // destroyed would also end the process.
  for (std::thread& instance : instances) instance.join();
  for (const failure::Expected<>& result : results) EXPECT_TRUE(itest::Succeeded(result));
  // Seven tables from the models and three for events and webhooks, the same ten as after a single
  // migration.
  EXPECT_EQ(database.Query("SELECT count(*) FROM information_schema.tables "
                           "WHERE table_schema = current_schema()"),
            (Rows{{"10"}}));
  // One more run after the four shows that together they left a complete schema, with nothing for
  // a later instance to finish.
  ExpectSecondMigrateChangesNothing(database);
}

}  // namespace
