// The record store in-process against a fresh database on the test cluster.

#include <utility>

#include <thread>

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <limits>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "models/models.hpp"
#include "store/migrate.hpp"
#include "store/store.hpp"
#include "store_fixture.hpp"

namespace {

using models::Flight;
using models::User;

constexpr std::string_view kDuplicateEmail =
    "ERROR: duplicate key value violates unique constraint \"uni_users_email\" (SQLSTATE 23505)";

// The database keeps timestamps to the microsecond, dropping the rest.
wallclock::Timestamp Stored(const wallclock::Timestamp& time) {
  return {time.seconds, time.nanos - time.nanos % 1000, time.offset};
}
wallclock::NullableTimestamp Stored(const wallclock::NullableTimestamp& time) {
  return {time.valid ? Stored(time.time) : time.time, time.valid};
}
template <class Value>
const Value& Stored(const Value& value) {
  return value;
}

template <class Record>
void ExpectReadBack(const Record& read, const Record& written) {
  models::ForEachField<Record>([&](const auto& field) {
    EXPECT_TRUE(read.*field.member == Stored(written.*field.member)) << field.name;
  });
}

Flight SampleFlight(std::string airline = "IndiGo") {
  Flight flight;
  flight.Airline = std::move(airline);
  flight.From = "DEL";
  flight.To = "BOM";
  flight.Departure = "2025-03-01 09:00";
  flight.Arrival = "2025-03-01 11:05";
  flight.Price = 4999.99;
  flight.SeatsAvailable = 180;
  return flight;
}

User SampleUser(std::string email, std::string password = "hash-of-secret") {
  User user;
  user.Name = "Ann";
  user.Email = std::move(email);
  user.Password = std::move(password);
  user.Role = "user";
  return user;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loop_.emplace(database_.Name());
    ASSERT_EQ(Run(store::Migrate<User, Flight>()), std::nullopt);
  }

  template <class T>
  T Run(boost::asio::awaitable<T> operation) {
    return loop_->Run(std::move(operation));
  }

  void InsertFlight(std::uint64_t id, std::string_view airline = "IndiGo") {
    database_.Exec(fmt::format(
        "INSERT INTO flights (id, created_at, updated_at, airline, price, seats_available) "
        "VALUES ({}, now(), now(), {}, 4999.5, 120)",
        id, database_.Literal(airline)));
  }

  // The flight's deleted_at as Unix microseconds; empty while it is NULL.
  std::string DeletedAtMicros(std::uint64_t id) {
    return database_.Query(fmt::format(
        "SELECT (extract(epoch FROM deleted_at) * 1000000)::bigint FROM flights WHERE id = {}",
        id))[0][0];
  }

  itest::Database database_;
  std::optional<itest::StoreLoop> loop_;
};

std::int64_t UnixNanos(const wallclock::Timestamp& time) {
  return time.seconds * 1'000'000'000 + time.nanos;
}

TEST_F(StoreTest, CreateAssignsKeyAndOneTimeToBothStamps) {
  Flight first = SampleFlight();
  ASSERT_EQ(Run(store::Create(first)), std::nullopt);
  EXPECT_NE(first.ID, 0U);
  EXPECT_FALSE(first.CreatedAt.IsZero());
  EXPECT_EQ(first.CreatedAt, first.UpdatedAt);
  EXPECT_FALSE(first.DeletedAt.valid);
  Flight read;
  ASSERT_EQ(Run(store::FirstByKey(read, first.ID)), std::nullopt);
  ExpectReadBack(read, first);

  // A stamp given beforehand is kept, cut (not rounded) to the microsecond.
  Flight second = SampleFlight("Vistara");
  second.CreatedAt = wallclock::Timestamp::Local(1'700'000'000, 123'456'789);
  ASSERT_EQ(Run(store::Create(second)), std::nullopt);
  EXPECT_EQ(second.ID, first.ID + 1);
  EXPECT_NE(second.UpdatedAt, second.CreatedAt);
  ASSERT_EQ(Run(store::FirstByKey(read, second.ID)), std::nullopt);
  EXPECT_EQ(read.CreatedAt, wallclock::Timestamp::Local(1'700'000'000, 123'456'000));
  ExpectReadBack(read, second);
}

TEST_F(StoreTest, FirstByKeyTakesOnlyWholeNumberTexts) {
  InsertFlight(12);
  const std::vector<std::pair<std::string, bool>> cases = {
      {"12", true},   {"+12", true},  {"012", true}, {"12abc", false},
      {"1.5", false}, {" 12", false}, {"", false},   {std::string(20, '9'), false},
      {"-1", false},  {"0", false},
  };
  for (const auto& [key, found] : cases) {
    SCOPED_TRACE("key \"" + key + "\"");
    Flight flight;
    const store::Error error = Run(store::FirstByKey(flight, key));
    if (found) {
      EXPECT_EQ(error, std::nullopt);
      EXPECT_EQ(flight.ID, 12U);
      EXPECT_EQ(flight.Airline, "IndiGo");
    } else {
      ASSERT_NE(error, std::nullopt);
      EXPECT_TRUE(error->IsNotFound());
      EXPECT_EQ(error->text, "record not found");
    }
  }
}

TEST_F(StoreTest, NumericKeysBeyondBigintNeverReachTheDatabase) {
  InsertFlight(12);
  loop_.reset();
  loop_.emplace(database_.Name());  // a pool that has opened nothing yet
  constexpr std::uint64_t kFirstTooLarge = std::uint64_t{1} << 63;
  for (const std::uint64_t key : {kFirstTooLarge, std::numeric_limits<std::uint64_t>::max()}) {
    SCOPED_TRACE(key);
    Flight flight;
    const store::Error error = Run(store::FirstByKey(flight, key));
    ASSERT_NE(error, std::nullopt);
    EXPECT_FALSE(error->IsNotFound());
    EXPECT_EQ(error->text, fmt::format("value {} is out of range for type bigint", key));
  }
  EXPECT_EQ(loop_->Pool().OpenCount(), 0U);

  const std::vector<std::pair<std::uint64_t, bool>> reaching = {
      {12, true}, {0, false}, {kFirstTooLarge - 1, false}};
  for (const auto& [key, found] : reaching) {
    SCOPED_TRACE(key);
    Flight flight;
    const store::Error error = Run(store::FirstByKey(flight, key));
    if (found) {
      EXPECT_EQ(error, std::nullopt);
      EXPECT_EQ(flight.ID, key);
    } else {
      ASSERT_NE(error, std::nullopt);
      EXPECT_TRUE(error->IsNotFound());
    }
  }
}

TEST_F(StoreTest, FirstMatchTakesValuesForQuestionMarksInOrder) {
  for (const char* email : {"ann@example.com", "bob@example.com"}) {
    User user = SampleUser(email);
    ASSERT_EQ(Run(store::Create(user)), std::nullopt);
  }
  struct Case {
    std::string condition;
    std::vector<std::string> values;
    std::string foundEmail;  // empty: not found
  };
  const std::vector<Case> cases = {
      {"email = ?", {"bob@example.com"}, "bob@example.com"},
      {"email = ?", {"nobody@example.com"}, ""},
      {"name = ? AND role = ?", {"Ann", "user"}, "ann@example.com"},  // the smaller key
      {"name = ? AND role = ?", {"user", "Ann"}, ""},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.condition + " with " + test.values[0]);
    store::BoundList values;
    for (const std::string& value : test.values) values.push_back(store::BindValue(value));
    User user;
    const store::Error error = Run(store::FirstMatch(user, test.condition, values));
    if (test.foundEmail.empty()) {
      ASSERT_NE(error, std::nullopt);
      EXPECT_TRUE(error->IsNotFound());
    } else {
      EXPECT_EQ(error, std::nullopt);
      EXPECT_EQ(user.Email, test.foundEmail);
    }
  }
}

TEST_F(StoreTest, AllListsLiveRecordsByKey) {
  std::optional<std::vector<Flight>> list;
  ASSERT_EQ(Run(store::All(list)), std::nullopt);
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->empty());

  for (const std::uint64_t id : {5, 2, 9}) InsertFlight(id, fmt::format("Air {}", id));
  ASSERT_EQ(Run(store::All(list)), std::nullopt);
  ASSERT_TRUE(list.has_value());
  std::vector<std::uint64_t> ids;
  for (const Flight& flight : *list) ids.push_back(flight.ID);
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{2, 5, 9}));
  EXPECT_EQ(list->front().Airline, "Air 2");
}

TEST_F(StoreTest, SaveWritesEveryColumnAndStampsUpdatedAt) {
  Flight flight = SampleFlight();
  ASSERT_EQ(Run(store::Create(flight)), std::nullopt);
  const Flight created = flight;
  flight.Airline = "Air India";
  flight.From = "BLR";
  flight.To = "CCU";
  flight.Departure = "later";
  flight.Arrival = "much later";
  flight.Price = 0.1;
  flight.SeatsAvailable = 0;
  ASSERT_EQ(Run(store::Save(flight)), std::nullopt);
  EXPECT_EQ(flight.ID, created.ID);
  EXPECT_EQ(flight.CreatedAt, created.CreatedAt);
  EXPECT_GT(UnixNanos(flight.UpdatedAt), UnixNanos(created.UpdatedAt));
  Flight read;
  ASSERT_EQ(Run(store::FirstByKey(read, flight.ID)), std::nullopt);
  ExpectReadBack(read, flight);
}

TEST_F(StoreTest, SaveWithoutLiveRowInsertsOrRevivesIt) {
  struct Case {
    std::string name;
    std::function<Flight()> prepare;  // the record to save, its row set up as the case needs
  };
  const std::vector<Case> cases = {
      {"key 0 creates", [] { return SampleFlight("New"); }},
      {"soft-deleted row is overwritten and revived",
       [&] {
         Flight flight = SampleFlight("Before");
         EXPECT_EQ(Run(store::Create(flight)), std::nullopt);
         database_.Exec(
             fmt::format("UPDATE flights SET deleted_at = now() WHERE id = {}", flight.ID));
         flight.Airline = "After";
         flight.SeatsAvailable = 7;
         return flight;
       }},
      {"unknown key is inserted under that key",
       [] {
         Flight flight = SampleFlight("Chosen");
         flight.ID = 777;
         flight.CreatedAt = wallclock::Timestamp::Now();
         return flight;
       }},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Flight flight = test.prepare();
    ASSERT_EQ(Run(store::Save(flight)), std::nullopt);
    ASSERT_NE(flight.ID, 0U);
    Flight read;
    ASSERT_EQ(Run(store::FirstByKey(read, flight.ID)), std::nullopt);
    // The insert path stamps updated_at itself, a moment after the record's stamp.
    EXPECT_GE(UnixNanos(read.UpdatedAt), UnixNanos(Stored(flight.UpdatedAt)));
    read.UpdatedAt = Stored(flight.UpdatedAt);
    ExpectReadBack(read, flight);
    EXPECT_EQ(database_.Query(fmt::format("SELECT count(*) FROM flights WHERE id = {}", flight.ID)),
              itest::Rows{{"1"}});
  }
}

TEST_F(StoreTest, DeleteOnlyMarksTheRowAndLookupsPassOverIt) {
  Flight gone = SampleFlight("Gone");
  Flight kept = SampleFlight("Kept");
  ASSERT_EQ(Run(store::Create(gone)), std::nullopt);
  ASSERT_EQ(Run(store::Create(kept)), std::nullopt);

  ASSERT_EQ(Run(store::Delete(gone)), std::nullopt);
  ASSERT_TRUE(gone.DeletedAt.valid);
  EXPECT_EQ(DeletedAtMicros(gone.ID), std::to_string(UnixNanos(gone.DeletedAt.time) / 1000));
  EXPECT_EQ(DeletedAtMicros(kept.ID), "");
  EXPECT_EQ(
      database_.Query(fmt::format(
          "SELECT updated_at = created_at, count(*) OVER () FROM flights WHERE id = {}", gone.ID)),
      (itest::Rows{{"t", "1"}}));

  Flight read;
  const store::Error byKey = Run(store::FirstByKey(read, gone.ID));
  ASSERT_NE(byKey, std::nullopt);
  EXPECT_TRUE(byKey->IsNotFound());
  const store::Error byMatch =
      Run(store::FirstMatch(read, "airline = ?", {store::BindValue(std::string("Gone"))}));
  ASSERT_NE(byMatch, std::nullopt);
  EXPECT_TRUE(byMatch->IsNotFound());
  std::optional<std::vector<Flight>> list;
  ASSERT_EQ(Run(store::All(list)), std::nullopt);
  ASSERT_EQ(list->size(), 1U);
  EXPECT_EQ(list->front().ID, kept.ID);
}

TEST_F(StoreTest, FailedCreateGivesServerTextAndLeavesKeyZero) {
  User first = SampleUser("ann@example.com");
  ASSERT_EQ(Run(store::Create(first)), std::nullopt);
  User duplicate = SampleUser("ann@example.com");
  itest::CapturedStdout output;
  const store::Error error = Run(store::Create(duplicate));
  output.Text();
  ASSERT_NE(error, std::nullopt);
  EXPECT_EQ(error->text, kDuplicateEmail);
  EXPECT_FALSE(error->IsNotFound());
  EXPECT_EQ(duplicate.ID, 0U);

  // The pool's only connection was left usable: the failed write was rolled back.
  User other = SampleUser("bob@example.com");
  EXPECT_EQ(Run(store::Create(other)), std::nullopt);
  EXPECT_NE(other.ID, 0U);
}

// Deallocates every prepared statement of the pool's connection behind the store's back.
// On a pooled connection and on the reader.
boost::asio::awaitable<bool> DeallocateAll() {
  store::StoreError error;
  std::optional<store::Lease> lease =
      co_await store::LocalPool().Acquire(store::Purpose::Read, &error);
  if (!lease) co_return false;
  const store::Statement statement{"DEALLOCATE ALL", {}, true};
  const std::vector<store::Result> results =
      co_await (*lease)->ExecuteBatch(std::span(&statement, 1));
  const store::PipelinedAnswer answer = co_await store::LocalPool().Reader().Execute(statement);
  co_return results.size() == 1 && store::ResultOk(results.front().get()) &&
      store::ResultOk(answer.result.get());
}

boost::asio::awaitable<store::Error> LockAndSave(std::string key) {
  store::Error error;
  std::optional<store::Transaction> tx = co_await store::Transaction::Begin(&error);
  if (!tx) co_return error;
  Flight flight;
  if (auto failed = co_await store::FirstByKeyForUpdate(*tx, flight, key)) co_return failed;
  flight.SeatsAvailable = 7;
  if (auto failed = co_await store::Save(*tx, flight)) co_return failed;
  co_return co_await tx->Commit();
}

TEST_F(StoreTest, StatementsTheServerForgotArePreparedAgain) {
  SKIP_VIA_POOLER("statements go out unnamed, nothing is prepared");
  InsertFlight(1);
  Flight flight;
  ASSERT_EQ(Run(store::FirstByKey(flight, "1")), std::nullopt);
  ASSERT_EQ(Run(LockAndSave("1")), std::nullopt);
  for (const char* step : {"lookup", "transaction"}) {
    SCOPED_TRACE(step);
    ASSERT_TRUE(Run(DeallocateAll()));
    itest::CapturedStdout output;
    const store::Error error = std::string_view(step) == "lookup"
                                   ? Run(store::FirstByKey(flight, "1"))
                                   : Run(LockAndSave("1"));
    output.Text();
    EXPECT_EQ(error, std::nullopt);
  }
  EXPECT_EQ(database_.Query("SELECT seats_available FROM flights WHERE id = 1"),
            itest::Rows{{"7"}});
}

TEST_F(StoreTest, TextHoldingNulIsNeverSent) {
  User user = SampleUser("ann@example.com");
  ASSERT_EQ(Run(store::Create(user)), std::nullopt);
  itest::CapturedStdout output;
  User found;
  const store::Error lookup = Run(store::FirstMatch(
      found, "email = ?", {store::BindValue(std::string("ann@example.com\0x", 17))}));
  ASSERT_NE(lookup, std::nullopt);
  EXPECT_TRUE(lookup->IsNotFound());
  User written = SampleUser(std::string("bob\0@example.com", 16));
  const store::Error write = Run(store::Create(written));
  output.Text();
  ASSERT_NE(write, std::nullopt);
  EXPECT_FALSE(write->IsNotFound());
  EXPECT_EQ(database_.Query("SELECT count(*) FROM users"), itest::Rows{{"1"}});
}

TEST_F(StoreTest, LogEntryOfRefusedLookup) {
  Flight flight;
  itest::CapturedStdout output;
  const int callLine = __LINE__ + 1;
  const store::Error error = Run(store::FirstByKey(flight, "12abc"));
  std::string text = output.Text();
  ASSERT_NE(error, std::nullopt);

  text = std::regex_replace(text, std::regex(R"(^\r\n\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )"),
                            "\r\n<time> ");
  text = std::regex_replace(text, std::regex(R"(\[\d+\.\d{3}ms\])"), "[<ms>]");
  EXPECT_EQ(text, fmt::format("\r\n<time> \x1b[31;1m{}:{} \x1b[35;1mrecord not found\n"
                              "\x1b[0m\x1b[33m[<ms>] \x1b[34;1m[rows:0]\x1b[0m "
                              "SELECT * FROM \"flights\" WHERE \"flights\".\"id\" = '12abc' AND "
                              "\"flights\".\"deleted_at\" IS NULL ORDER BY \"flights\".\"id\" "
                              "LIMIT 1\n",
                              __FILE__, callLine));
}

TEST_F(StoreTest, LogNeverShowsPasswords) {
  User taken = SampleUser("taken@example.com");
  ASSERT_EQ(Run(store::Create(taken)), std::nullopt);
  constexpr std::string_view kSecret = "s3cret-hash";
  struct Case {
    std::string name;
    std::function<store::Error()> failingWrite;  // collides with taken@example.com
    std::string shown;                           // part of the logged statement
  };
  const std::vector<Case> cases = {
      {"insert",
       [&] {
         User user = SampleUser(taken.Email, std::string(kSecret));
         return Run(store::Create(user));
       },
       "'taken@example.com','***','user') RETURNING \"id\""},
      {"update",
       [&] {
         User user = SampleUser("bob@example.com", std::string(kSecret));
         EXPECT_EQ(Run(store::Create(user)), std::nullopt);
         user.Email = taken.Email;
         return Run(store::Save(user));
       },
       "\"email\"='taken@example.com',\"password\"='***',\"role\"='user' WHERE"},
      {"insert over a deleted row",
       [&] {
         User user = SampleUser("cat@example.com", std::string(kSecret));
         EXPECT_EQ(Run(store::Create(user)), std::nullopt);
         database_.Exec(fmt::format("UPDATE users SET deleted_at = now() WHERE id = {}", user.ID));
         user.Email = taken.Email;
         return Run(store::Save(user));
       },
       "'taken@example.com','***','user',"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    itest::CapturedStdout output;
    const store::Error error = test.failingWrite();
    const std::string text = output.Text();
    ASSERT_NE(error, std::nullopt);
    EXPECT_EQ(error->text, kDuplicateEmail);
    EXPECT_NE(text.find(test.shown), std::string::npos) << text;
    EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
  }
}

TEST_F(StoreTest, TenConcurrentLookupsShareTheReader) {
  InsertFlight(1);
  loop_.reset();
  loop_.emplace(database_.Name(), 2);
  std::vector<Flight> flights(10);
  std::vector<std::shared_ptr<std::optional<store::Error>>> outcomes;
  for (Flight& flight : flights) outcomes.push_back(loop_->Spawn(store::FirstByKey(flight, "1")));
  loop_->RunAll();
  for (std::size_t i = 0; i < flights.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(outcomes[i]->has_value());
    EXPECT_EQ(**outcomes[i], std::nullopt);
    EXPECT_EQ(flights[i].ID, 1U);
  }
  EXPECT_EQ(loop_->Pool().OpenCount(), 1U);
  // A pooler in between decides on its own how many server connections serve them.
  if (itest::Cluster().viaPooler) return;
  EXPECT_EQ(database_.Query("SELECT count(*) FROM pg_stat_activity "
                            "WHERE datname = current_database() AND pid <> pg_backend_pid()"),
            itest::Rows{{"1"}});
}

// Lookups by key queued together on one loop: those whose key is written as
// the server writes it share one statement, the rest go alone, and each gets
// its own row or "not found".
struct KeyedLookup {
  const char* key;
  std::uint64_t found;  // 0: not found
};

std::vector<store::Error> LookUpTogether(itest::StoreLoop& loop,
                                         const std::vector<KeyedLookup>& lookups,
                                         std::vector<Flight>& flights) {
  flights.assign(lookups.size(), Flight{});
  std::vector<std::shared_ptr<std::optional<store::Error>>> outcomes;
  for (std::size_t i = 0; i < lookups.size(); ++i) {
    outcomes.push_back(loop.Spawn(store::FirstByKey(flights[i], lookups[i].key)));
  }
  loop.RunAll();
  std::vector<store::Error> errors;
  for (const auto& outcome : outcomes) {
    EXPECT_TRUE(outcome->has_value());
    errors.push_back(outcome->value_or(store::StoreError{"never answered"}));
  }
  return errors;
}

void ExpectLookups(const std::vector<KeyedLookup>& lookups, const std::vector<store::Error>& errors,
                   const std::vector<Flight>& flights) {
  for (std::size_t i = 0; i < lookups.size(); ++i) {
    SCOPED_TRACE(fmt::format("lookup {} of key {}", i, lookups[i].key));
    if (lookups[i].found == 0) {
      ASSERT_NE(errors[i], std::nullopt);
      EXPECT_TRUE(errors[i]->IsNotFound());
    } else {
      ASSERT_EQ(errors[i], std::nullopt);
      EXPECT_EQ(flights[i].ID, lookups[i].found);
      EXPECT_EQ(flights[i].Airline, fmt::format("Air {}", lookups[i].found));
      EXPECT_EQ(flights[i].Price, 4999.5);
    }
  }
}

const std::vector<KeyedLookup> kLookupsTogether = {
    {"1", 1},
    {"2", 2},
    {"3", 0} /* deleted */,
    {"99", 0},
    {"2", 2} /* again */,
    {"02", 2} /* alone, as the server reads it */,
    {"abc", 0} /* never sent */,
    {"9223372036854775808", 0} /* past bigint */,
    {"4", 4},
};

TEST_F(StoreTest, LookupsByKeyQueuedTogetherShareOneStatementAndEachGetsItsOwnRow) {
  for (std::uint64_t id : {1, 2, 3, 4}) InsertFlight(id, fmt::format("Air {}", id));
  database_.Exec("UPDATE flights SET deleted_at = now() WHERE id = 3");
  loop_.reset();
  loop_.emplace(database_.Name(), 2);
  itest::CapturedStdout output;  // the refused and not-found lookups are logged
  std::vector<Flight> flights;
  const std::vector<store::Error> errors = LookUpTogether(*loop_, kLookupsTogether, flights);
  ExpectLookups(kLookupsTogether, errors, flights);
  EXPECT_EQ(loop_->Pool().Reader().KeyedSent(), 1U);
}

TEST_F(StoreTest, ASharedLookupTheSchemaOutdatedGoesAgainAsSingleLookups) {
  SKIP_VIA_POOLER("statements go out unnamed, nothing is prepared");
  for (std::uint64_t id : {1, 2, 3, 4}) InsertFlight(id, fmt::format("Air {}", id));
  database_.Exec("UPDATE flights SET deleted_at = now() WHERE id = 3");
  loop_.reset();
  loop_.emplace(database_.Name(), 2);
  itest::CapturedStdout output;
  std::vector<Flight> flights;
  ExpectLookups(kLookupsTogether, LookUpTogether(*loop_, kLookupsTogether, flights), flights);
  // The prepared statements now return a row of another shape: the server
  // refuses them (0A000) until they are prepared again.
  database_.Exec("ALTER TABLE flights ADD COLUMN note text");
  std::uint64_t sharedBefore = 0;
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(fmt::format("round {} after the change", round));
    sharedBefore = loop_->Pool().Reader().KeyedSent();
    ExpectLookups(kLookupsTogether, LookUpTogether(*loop_, kLookupsTogether, flights), flights);
  }
  // Shared again once prepared afresh.
  EXPECT_GT(loop_->Pool().Reader().KeyedSent(), sharedBefore);
}

TEST(StorePoolTest, RecoversAfterServerRestart) {
  const itest::RestartProofDatabase database;
  itest::StoreLoop loop(database.Name());
  ASSERT_EQ(loop.Run(store::Migrate<Flight>()), std::nullopt);
  Flight flight = SampleFlight();
  ASSERT_EQ(loop.Run(store::Create(flight)), std::nullopt);
  Flight read;
  ASSERT_EQ(loop.Run(store::FirstByKey(read, flight.ID)), std::nullopt);
  ASSERT_EQ(loop.Pool().OpenCount(), 2U);  // a pooled connection and the reader

  ASSERT_NO_FATAL_FAILURE(itest::RestartCluster());
  // Both connections died with the server. A connection that has rested half a
  // second is questioned before it is lent, or before the reader sends on it.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(loop.Run(store::FirstByKey(read, flight.ID)), std::nullopt);
  EXPECT_EQ(read.Airline, flight.Airline);
  Flight second = SampleFlight();
  EXPECT_EQ(loop.Run(store::Create(second)), std::nullopt);
  EXPECT_EQ(loop.Pool().OpenCount(), 2U);
}

}  // namespace
