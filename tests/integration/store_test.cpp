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
#include "store/schema/migrate.hpp"
#include "store/store.hpp"
#include "store_fixture.hpp"

namespace {

using itest::Keep;
using itest::Succeeded;
using models::Flight;
using models::User;

// Two tests compare a failure's text with this whole string, so renaming the unique constraint on
// the users' email breaks both.
constexpr std::string_view kDuplicateEmail =
    "ERROR: duplicate key value violates unique constraint \"uni_users_email\" (SQLSTATE 23505)";

// The database keeps timestamps to the microsecond, dropping the rest.
wallclock::Timestamp Stored(const wallclock::Timestamp& time) {
  // Subtracting the remainder cuts towards zero: 123'456'789 ns loses 789 and becomes 123'456'000.
  // Seconds and offset pass through unchanged.
  return {time.seconds, time.nanos - time.nanos % 1000, time.offset};
}
// A NULL stamp has no stored time to compare, so its `time` member goes through uncut.
wallclock::NullableTimestamp Stored(const wallclock::NullableTimestamp& time) {
  return {time.valid ? Stored(time.time) : time.time, time.valid};
}
// Catches the fields that are not timestamps. For timestamps, overload resolution prefers the two
// plain functions above to this template. It returns a reference to its argument, so the result is
// good only as long as the argument lives.
template <class Value>
const Value& Stored(const Value& value) {
  return value;
}

// Only `written` is cut to the microsecond; `read` has to come from the database, where that has
// already happened. The fields come from the model's own field list, so a field added there is
// compared without a change here. EXPECT lets one run report every differing field.
template <class Record>
void ExpectReadBack(const Record& read, const Record& written) {
  models::ForEachField<Record>([&](const auto& field) {
    EXPECT_TRUE(read.*field.member == Stored(written.*field.member)) << field.name;
  });
}

// The key and the stamps stay at their defaults, so that Create has them to fill in.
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

// Every sample user shares the name "Ann" and the role "user", which the FirstMatch test relies
// on. Emails must differ within one database, because a second use of an address violates the
// unique constraint.
User SampleUser(std::string email, std::string password = "hash-of-secret") {
  User user;
  user.Name = "Ann";
  user.Email = std::move(email);
  user.Password = std::move(password);
  user.Role = "user";
  return user;
}

// GoogleTest builds a new fixture object for each test, so each test gets its own database, loop
// and pool. The pool holds one connection unless the test replaces the loop with a larger one.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Building the loop also points the process-wide TestDatabase handle at this test's database,
    // so it has to come before anything that uses the pool.
    loop_.emplace(database_.Name());
    // A fatal failure in SetUp keeps the test body from running, so no test starts without its
    // tables.
    ASSERT_TRUE(Succeeded(Run(store::Migrate<User, Flight>(Db()))));
  }

  template <class T>
  T Run(boost::asio::awaitable<T> operation) {
    // Blocks the test thread until the operation is done, so locals passed to it outlive it.
    // RunAll throws if it is still running after 30 s.
    return loop_->Run(std::move(operation));
  }

  // Looked up on each call because some tests replace `loop_`; a reference kept across
  // `loop_.reset()` would dangle.
  store::Pool& Db() { return loop_->Pool(); }

  // Writes over the database's own connection, past the store, so the test picks the key and the
  // pool opens nothing. The price 4999.5 is exact in binary, which lets tests compare it with
  // plain equality.
  void InsertFlight(std::uint64_t id, std::string_view airline = "IndiGo") {
    database_.Exec(fmt::format(
        "INSERT INTO flights (id, created_at, updated_at, airline, price, seats_available) "
        "VALUES ({}, now(), now(), {}, 4999.5, 120)",
        id, database_.Literal(airline)));
  }

  // The flight's deleted_at as Unix microseconds; empty while it is NULL.
  std::string DeletedAtMicros(std::uint64_t id) {
    // The row must exist, since the first cell is taken without a check. The cast to bigint yields
    // a plain whole number that can be compared as text with UnixNanos / 1000.
    return database_.Query(fmt::format(
        "SELECT (extract(epoch FROM deleted_at) * 1000000)::bigint FROM flights WHERE id = {}",
        id))[0][0];
  }

  // Declared before the loop, so it is destroyed after it: the pool's connections close while the
  // database object is still there.
  itest::Database database_;
  std::optional<itest::StoreLoop> loop_;
};

// Leaves the offset out, so two stamps compare as instants. Present-day times fit easily:
// 1'700'000'000 s gives 1.7e18, while the 64-bit limit is about 9.2e18.
std::int64_t UnixNanos(const wallclock::Timestamp& time) {
  return time.seconds * 1'000'000'000 + time.nanos;
}

TEST_F(StoreTest, CreateAssignsKeyAndOneTimeToBothStamps) {
  Flight first = SampleFlight();
  ASSERT_TRUE(Succeeded(Run(store::Create(Db(), first))));
  // Create writes the key it was given by the database back into the caller's record.
  EXPECT_NE(first.ID, 0U);
  EXPECT_FALSE(first.CreatedAt.IsZero());
  EXPECT_EQ(first.CreatedAt, first.UpdatedAt);
  EXPECT_FALSE(first.DeletedAt.valid);
  Flight read;
  ASSERT_TRUE(Succeeded(Keep(Run(store::FirstByKey<Flight>(Db(), first.ID)), read)));
  ExpectReadBack(read, first);

  // A stamp given beforehand is kept, cut (not rounded) to the microsecond.
  Flight second = SampleFlight("Vistara");
  second.CreatedAt = wallclock::Timestamp::Local(1'700'000'000, 123'456'789);
  ASSERT_TRUE(Succeeded(Run(store::Create(Db(), second))));
  // Holds because nothing else inserts flights into this test's database between the two creates.
  EXPECT_EQ(second.ID, first.ID + 1);
  // The preset creation time does not carry over to UpdatedAt, which Create stamps by itself.
  EXPECT_NE(second.UpdatedAt, second.CreatedAt);
  ASSERT_TRUE(Succeeded(Keep(Run(store::FirstByKey<Flight>(Db(), second.ID)), read)));
  // Rounding would have given 123'457'000 here, so the value tells cutting from rounding.
  EXPECT_EQ(read.CreatedAt, wallclock::Timestamp::Local(1'700'000'000, 123'456'000));
  ExpectReadBack(read, second);
}

TEST_F(StoreTest, FirstByKeyTakesOnlyWholeNumberTexts) {
  // Row 12 exists, so "12abc" and " 12" fail because of how they are written and not because the
  // row is absent.
  InsertFlight(12);
  // "+12" and "012" still read as 12. Twenty nines exceed even an unsigned 64-bit integer, whose
  // maximum has twenty digits starting with 18. "-1" and "0" are whole numbers that simply match
  // no row.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"12", true},   {"+12", true},  {"012", true}, {"12abc", false},
      {"1.5", false}, {" 12", false}, {"", false},   {std::string(20, '9'), false},
      {"-1", false},  {"0", false},
  };
  for (const auto& [key, found] : cases) {
    SCOPED_TRACE("key \"" + key + "\"");
    Flight flight;
    const failure::Expected<> error = Keep(Run(store::FirstByKey<Flight>(Db(), key)), flight);
    if (found) {
      EXPECT_TRUE(Succeeded(error));
      EXPECT_EQ(flight.ID, 12U);
      EXPECT_EQ(flight.Airline, "IndiGo");
    } else {
      // ASSERT ends the test here on an unexpected success, before Error() is asked of an outcome
      // that holds none.
      ASSERT_FALSE(error);
      EXPECT_TRUE(error.Error().Is(failure::Kind::NotFound));
      // Malformed and absent keys give the same text, so a caller cannot tell them apart.
      EXPECT_EQ(error.Error().text, "record not found");
    }
  }
}

TEST_F(StoreTest, NumericKeysBeyondBigintNeverReachTheDatabase) {
  InsertFlight(12);
  // The old pool already opened a connection for the migration. Starting over sets the open count
  // to zero, which the check after the loop depends on.
  loop_.reset();
  loop_.emplace(database_.Name());  // a pool that has opened nothing yet
  // 2^63 is 9223372036854775808, one more than the largest bigint.
  constexpr std::uint64_t kFirstTooLarge = std::uint64_t{1} << 63;
  for (const std::uint64_t key : {kFirstTooLarge, std::numeric_limits<std::uint64_t>::max()}) {
    SCOPED_TRACE(key);
    Flight flight;
    const failure::Expected<> error = Keep(Run(store::FirstByKey<Flight>(Db(), key)), flight);
    ASSERT_FALSE(error);
    // A number out of range is a fault of its own kind, unlike an oversized key given as text,
    // which counts as not found.
    EXPECT_FALSE(error.Error().Is(failure::Kind::NotFound));
    EXPECT_EQ(error.Error().text, fmt::format("value {} is out of range for type bigint", key));
  }
  // With no connection opened, nothing can have been sent. The check has to stand before the
  // lookups below, which do open one.
  EXPECT_EQ(loop_->Pool().OpenCount(), 0U);

  // The last key is 2^63 - 1, the largest bigint: it is in range, so the answer is "not found" and
  // not the range error.
  const std::vector<std::pair<std::uint64_t, bool>> reaching = {
      {12, true}, {0, false}, {kFirstTooLarge - 1, false}};
  for (const auto& [key, found] : reaching) {
    SCOPED_TRACE(key);
    Flight flight;
    const failure::Expected<> error = Keep(Run(store::FirstByKey<Flight>(Db(), key)), flight);
    if (found) {
      EXPECT_TRUE(Succeeded(error));
      EXPECT_EQ(flight.ID, key);
    } else {
      ASSERT_FALSE(error);
      EXPECT_TRUE(error.Error().Is(failure::Kind::NotFound));
    }
  }
}

TEST_F(StoreTest, FirstMatchTakesValuesForQuestionMarksInOrder) {
  for (const char* email : {"ann@example.com", "bob@example.com"}) {
    User user = SampleUser(email);
    ASSERT_TRUE(Succeeded(Run(store::Create(Db(), user))));
  }
  // Each case needs at least one value, as the trace message reads `values[0]`.
  struct Case {
    std::string condition;
    std::vector<std::string> values;
    std::string foundEmail;  // empty: not found
  };
  // Both users match name "Ann" and role "user", so the third case shows that the lower key wins,
  // and Ann was created first. The last case swaps the two values and must find nothing, which
  // proves that they are bound in order.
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
    const failure::Expected<> error =
        Keep(Run(store::FirstMatch<User>(Db(), test.condition, values)), user);
    if (test.foundEmail.empty()) {
      ASSERT_FALSE(error);
      EXPECT_TRUE(error.Error().Is(failure::Kind::NotFound));
    } else {
      EXPECT_TRUE(Succeeded(error));
      EXPECT_EQ(user.Email, test.foundEmail);
    }
  }
}

TEST_F(StoreTest, AllListsLiveRecordsByKey) {
  std::vector<Flight> list;
  // An empty table is a success with an empty list, not a "not found" failure.
  ASSERT_TRUE(Succeeded(Keep(Run(store::All<Flight>(Db())), list)));
  EXPECT_TRUE(list.empty());

  // Inserted out of key order, so a list in insertion order (5, 2, 9) would fail the check for 2,
  // 5, 9.
  for (const std::uint64_t id : {5, 2, 9}) InsertFlight(id, fmt::format("Air {}", id));
  ASSERT_TRUE(Succeeded(Keep(Run(store::All<Flight>(Db())), list)));
  std::vector<std::uint64_t> ids;
  for (const Flight& flight : list) ids.push_back(flight.ID);
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{2, 5, 9}));
  EXPECT_EQ(list.front().Airline, "Air 2");
}

TEST_F(StoreTest, SaveWritesEveryColumnAndStampsUpdatedAt) {
  Flight flight = SampleFlight();
  ASSERT_TRUE(Succeeded(Run(store::Create(Db(), flight))));
  // A copy from before the edits, to show below that Save leaves the key and creation time alone
  // and moves only UpdatedAt.
  const Flight created = flight;
  flight.Airline = "Air India";
  flight.From = "BLR";
  flight.To = "CCU";
  flight.Departure = "later";
  flight.Arrival = "much later";
  // 0.1 has no exact binary form, so equality after reading back requires the column to return the
  // very same double.
  flight.Price = 0.1;
  // A zero has to be written like any other value; were it skipped as unset, the row would still
  // hold 180.
  flight.SeatsAvailable = 0;
  ASSERT_TRUE(Succeeded(Run(store::Save(Db(), flight))));
  EXPECT_EQ(flight.ID, created.ID);
  EXPECT_EQ(flight.CreatedAt, created.CreatedAt);
  EXPECT_GT(UnixNanos(flight.UpdatedAt), UnixNanos(created.UpdatedAt));
  Flight read;
  ASSERT_TRUE(Succeeded(Keep(Run(store::FirstByKey<Flight>(Db(), flight.ID)), read)));
  ExpectReadBack(read, flight);
}

TEST_F(StoreTest, SaveWithoutLiveRowInsertsOrRevivesIt) {
  // The cases share one database and run in order, each leaving its row behind.
  struct Case {
    std::string name;
    std::function<Flight()> prepare;  // the record to save, its row set up as the case needs
  };
  const std::vector<Case> cases = {
      {"key 0 creates", [] { return SampleFlight("New"); }},
      {"soft-deleted row is overwritten and revived",
       [&] {
         // The row is marked deleted behind the record's back, so the record still has no
         // DeletedAt. Saving it must overwrite the row and clear the mark.
         Flight flight = SampleFlight("Before");
         EXPECT_TRUE(Succeeded(Run(store::Create(Db(), flight))));
         database_.Exec(
             fmt::format("UPDATE flights SET deleted_at = now() WHERE id = {}", flight.ID));
         flight.Airline = "After";
         flight.SeatsAvailable = 7;
         return flight;
       }},
      {"unknown key is inserted under that key",
       [] {
         Flight flight = SampleFlight("Chosen");
         // No row has this key: the earlier cases took theirs from the database, counting up from
         // the start.
         flight.ID = 777;
         flight.CreatedAt = wallclock::Timestamp::Now();
         return flight;
       }},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Flight flight = test.prepare();
    ASSERT_TRUE(Succeeded(Run(store::Save(Db(), flight))));
    // In the first case the record went in with key 0, so Save must have filled the key in.
    ASSERT_NE(flight.ID, 0U);
    Flight read;
    ASSERT_TRUE(Succeeded(Keep(Run(store::FirstByKey<Flight>(Db(), flight.ID)), read)));
    // The insert path stamps updated_at itself, a moment after the record's stamp.
    EXPECT_GE(UnixNanos(read.UpdatedAt), UnixNanos(Stored(flight.UpdatedAt)));
    // The stamp was checked just above and may differ, so it is evened out to let the comparison
    // cover the remaining fields.
    read.UpdatedAt = Stored(flight.UpdatedAt);
    ExpectReadBack(read, flight);
    // This query counts deleted rows too, so it would also show a second row left beside the
    // revived one.
    EXPECT_EQ(database_.Query(fmt::format("SELECT count(*) FROM flights WHERE id = {}", flight.ID)),
              itest::Rows{{"1"}});
  }
}

TEST_F(StoreTest, DeleteOnlyMarksTheRowAndLookupsPassOverIt) {
  Flight gone = SampleFlight("Gone");
  // A second live row shows that the mark and the filters apply to one row and not to the whole
  // table.
  Flight kept = SampleFlight("Kept");
  ASSERT_TRUE(Succeeded(Run(store::Create(Db(), gone))));
  ASSERT_TRUE(Succeeded(Run(store::Create(Db(), kept))));

  ASSERT_TRUE(Succeeded(Run(store::Delete(Db(), gone))));
  ASSERT_TRUE(gone.DeletedAt.valid);
  // Dividing by 1000 drops the nanoseconds just as the database does, so the record and the row
  // must agree to the microsecond.
  EXPECT_EQ(DeletedAtMicros(gone.ID), std::to_string(UnixNanos(gone.DeletedAt.time) / 1000));
  EXPECT_EQ(DeletedAtMicros(kept.ID), "");
  // Create gave both stamps one time, so their being equal still means that Delete left updated_at
  // alone. The window count of 1 confirms that the row is physically there.
  EXPECT_EQ(
      database_.Query(fmt::format(
          "SELECT updated_at = created_at, count(*) OVER () FROM flights WHERE id = {}", gone.ID)),
      (itest::Rows{{"t", "1"}}));

  Flight read;
  const failure::Expected<> byKey = Keep(Run(store::FirstByKey<Flight>(Db(), gone.ID)), read);
  ASSERT_FALSE(byKey);
  EXPECT_TRUE(byKey.Error().Is(failure::Kind::NotFound));
  const failure::Expected<> byMatch = Keep(
      Run(store::FirstMatch<Flight>(Db(), "airline = ?", {store::BindValue(std::string("Gone"))})),
      read);
  ASSERT_FALSE(byMatch);
  EXPECT_TRUE(byMatch.Error().Is(failure::Kind::NotFound));
  std::vector<Flight> list;
  ASSERT_TRUE(Succeeded(Keep(Run(store::All<Flight>(Db())), list)));
  ASSERT_EQ(list.size(), 1U);
  EXPECT_EQ(list.front().ID, kept.ID);
}

TEST_F(StoreTest, FailedCreateGivesServerTextAndLeavesKeyZero) {
  User first = SampleUser("ann@example.com");
  ASSERT_TRUE(Succeeded(Run(store::Create(Db(), first))));
  User duplicate = SampleUser("ann@example.com");
  itest::CapturedStdout output;
  const failure::Expected<> error = Run(store::Create(Db(), duplicate));
  // Ends the capture and drops the logged text, so that messages from the assertions below reach
  // the real standard output.
  output.Text();
  ASSERT_FALSE(error);
  EXPECT_EQ(error.Error().text, kDuplicateEmail);
  EXPECT_FALSE(error.Error().Is(failure::Kind::NotFound));
  // A key left at 0 still marks the record as never stored, so a later Save would create it.
  EXPECT_EQ(duplicate.ID, 0U);

  // The pool's only connection was left usable: the failed write was rolled back.
  User other = SampleUser("bob@example.com");
  EXPECT_TRUE(Succeeded(Run(store::Create(Db(), other))));
  EXPECT_NE(other.ID, 0U);
}

// Deallocates every prepared statement of the pool's connection behind the store's back.
// On a pooled connection and on the reader.
boost::asio::awaitable<bool> DeallocateAll(store::Pool& pool) {
  // PostgreSQL keeps prepared statements per session, so the pooled connection and the reader each
  // have to be told. The lease is held until the coroutine ends.
  failure::Expected<store::Lease> lease = co_await pool.Acquire(store::Purpose::Read);
  if (!lease) co_return false;
  // Lives in the coroutine frame, so it stays valid for the span and across both awaits.
  const store::Statement statement{"DEALLOCATE ALL", {}, true};
  const std::vector<store::Result> results =
      co_await (*lease)->ExecuteBatch(std::span(&statement, 1));
  const store::PipelinedAnswer answer = co_await pool.Reader().Execute(statement);
  co_return results.size() == 1 && store::ResultOk(results.front().get()) &&
      store::ResultOk(answer.result.get());
}

// The key is taken by value because a coroutine may go on after the caller's argument is gone.
// Each step returns its own failure at once, and only the last line commits, so an early return
// leaves the new seat count uncommitted.
boost::asio::awaitable<failure::Expected<>> LockAndSave(store::Pool& pool, std::string key) {
  auto tx = co_await store::Transaction::Begin(pool);
  if (!tx) co_return tx.Error();
  auto flight = co_await store::FirstByKeyForUpdate<Flight>(*tx, key);
  if (!flight) co_return flight.Error();
  flight->SeatsAvailable = 7;
  if (auto saved = co_await store::Save(*tx, *flight); !saved) co_return saved;
  co_return co_await tx->Commit();
}

TEST_F(StoreTest, StatementsTheServerForgotArePreparedAgain) {
  SKIP_VIA_POOLER("statements go out unnamed, nothing is prepared");
  InsertFlight(1);
  Flight flight;
  // This lookup and the transaction after it get their statements prepared first. Without them the
  // loop below would only see a first preparation, not the recovery from a lost one.
  ASSERT_TRUE(Succeeded(Keep(Run(store::FirstByKey<Flight>(Db(), "1")), flight)));
  ASSERT_TRUE(Succeeded(Run(LockAndSave(Db(), "1"))));
  for (const char* step : {"lookup", "transaction"}) {
    SCOPED_TRACE(step);
    ASSERT_TRUE(Run(DeallocateAll(Db())));
    itest::CapturedStdout output;
    // Wrapped in a string_view to compare the characters; comparing `step` with a literal directly
    // would compare pointers.
    const failure::Expected<> error = std::string_view(step) == "lookup"
                                          ? Keep(Run(store::FirstByKey<Flight>(Db(), "1")), flight)
                                          : Run(LockAndSave(Db(), "1"));
    output.Text();
    EXPECT_TRUE(Succeeded(error));
  }
  // InsertFlight set 120 seats; 7 is what a committed LockAndSave leaves.
  EXPECT_EQ(database_.Query("SELECT seats_available FROM flights WHERE id = 1"),
            itest::Rows{{"7"}});
}

TEST_F(StoreTest, TextHoldingNulIsNeverSent) {
  User user = SampleUser("ann@example.com");
  ASSERT_TRUE(Succeeded(Run(store::Create(Db(), user))));
  itest::CapturedStdout output;
  User found;
  // The explicit length of 17 (15 characters, the NUL and "x") is needed because a plain literal
  // would end at the NUL. Cut there, the text would be Ann's address and find her, so "not found"
  // shows that it was not shortened.
  const failure::Expected<> lookup =
      Keep(Run(store::FirstMatch<User>(Db(), "email = ?",
                                       {store::BindValue(std::string("ann@example.com\0x", 17))})),
           found);
  ASSERT_FALSE(lookup);
  EXPECT_TRUE(lookup.Error().Is(failure::Kind::NotFound));
  // Three characters, the NUL and twelve more make 16. Unlike the lookup, a write of such text
  // fails with a kind other than "not found".
  User written = SampleUser(std::string("bob\0@example.com", 16));
  const failure::Expected<> write = Run(store::Create(Db(), written));
  output.Text();
  ASSERT_FALSE(write);
  EXPECT_FALSE(write.Error().Is(failure::Kind::NotFound));
  EXPECT_EQ(database_.Query("SELECT count(*) FROM users"), itest::Rows{{"1"}});
}

TEST_F(StoreTest, LogEntryOfRefusedLookup) {
  Flight flight;
  itest::CapturedStdout output;
  // The log names the line of the calling code, so this must stay directly above the call: a line
  // put between them makes the expected text wrong.
  const int callLine = __LINE__ + 1;
  const failure::Expected<Flight> error = Run(store::FirstByKey<Flight>(Db(), "12abc"));
  std::string text = output.Text();
  ASSERT_FALSE(error);

  // The time and the duration change from run to run, so both are replaced by fixed marks before
  // the whole entry is compared, colour codes included.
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
  ASSERT_TRUE(Succeeded(Run(store::Create(Db(), taken))));
  constexpr std::string_view kSecret = "s3cret-hash";
  // Each write has to fail on the taken email, because the test reads the statement logged for the
  // failure.
  struct Case {
    std::string name;
    std::function<failure::Expected<>()> failingWrite;  // collides with taken@example.com
    std::string shown;                                  // part of the logged statement
  };
  const std::vector<Case> cases = {
      {"insert",
       [&] {
         User user = SampleUser(taken.Email, std::string(kSecret));
         return Run(store::Create(Db(), user));
       },
       "'taken@example.com','***','user') RETURNING \"id\""},
      {"update",
       [&] {
         // Created under a free address first, so the row is live and the Save after the change of
         // email goes out as an update.
         User user = SampleUser("bob@example.com", std::string(kSecret));
         EXPECT_TRUE(Succeeded(Run(store::Create(Db(), user))));
         user.Email = taken.Email;
         return Run(store::Save(Db(), user));
       },
       "\"email\"='taken@example.com',\"password\"='***',\"role\"='user' WHERE"},
      {"insert over a deleted row",
       [&] {
         // With the row marked deleted in the database, Save finds no live row to update and takes
         // its insert path, whose statement must hide the password as well.
         User user = SampleUser("cat@example.com", std::string(kSecret));
         EXPECT_TRUE(Succeeded(Run(store::Create(Db(), user))));
         database_.Exec(fmt::format("UPDATE users SET deleted_at = now() WHERE id = {}", user.ID));
         user.Email = taken.Email;
         return Run(store::Save(Db(), user));
       },
       "'taken@example.com','***','user',"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // Opened before the case runs, so the search for the secret also covers anything logged by the
    // creates inside it.
    itest::CapturedStdout output;
    const failure::Expected<> error = test.failingWrite();
    const std::string text = output.Text();
    ASSERT_FALSE(error);
    EXPECT_EQ(error.Error().text, kDuplicateEmail);
    // Checked before the absence of the secret: with nothing logged, that second check would pass
    // without proving anything.
    EXPECT_NE(text.find(test.shown), std::string::npos) << text;
    EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
  }
}

TEST_F(StoreTest, TenConcurrentLookupsShareTheReader) {
  InsertFlight(1);
  // A new pool, now allowed two connections, starts with none open, so the count below belongs to
  // these lookups alone.
  loop_.reset();
  loop_.emplace(database_.Name(), 2);
  std::vector<Flight> flights(10);
  std::vector<std::shared_ptr<std::optional<failure::Expected<Flight>>>> outcomes;
  for (std::size_t i = 0; i < flights.size(); ++i) {
    // Spawn only queues; nothing runs before RunAll, so all ten lookups are waiting together when
    // the loop starts.
    outcomes.push_back(loop_->Spawn(store::FirstByKey<Flight>(Db(), "1")));
  }
  loop_->RunAll();
  for (std::size_t i = 0; i < flights.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(outcomes[i]->has_value());
    ASSERT_TRUE(Succeeded(Keep(std::move(**outcomes[i]), flights[i])));
    EXPECT_EQ(flights[i].ID, 1U);
  }
  // The pool had room for two connections of its own, yet only the reader's was opened.
  EXPECT_EQ(loop_->Pool().OpenCount(), 1U);
  // A pooler in between decides on its own how many server connections serve them.
  if (itest::Cluster().viaPooler) return;
  // Leaving out pg_backend_pid() removes the connection that asks the question, which belongs to
  // the test and not to the store.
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

// Spawns every lookup before running the loop, which is what allows them to be gathered into one
// statement. Errors and flights keep the order of `lookups`, so the three can be matched by index.
std::vector<failure::Expected<>> LookUpTogether(itest::StoreLoop& loop,
                                                const std::vector<KeyedLookup>& lookups,
                                                std::vector<Flight>& flights) {
  // Clears rows from an earlier call, so a second round cannot pass on the flights of the first.
  flights.assign(lookups.size(), Flight{});
  std::vector<std::shared_ptr<std::optional<failure::Expected<Flight>>>> outcomes;
  for (const KeyedLookup& lookup : lookups) {
    outcomes.push_back(loop.Spawn(store::FirstByKey<Flight>(loop.Pool(), lookup.key)));
  }
  loop.RunAll();
  std::vector<failure::Expected<>> errors;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    EXPECT_TRUE(outcomes[i]->has_value());
    errors.push_back(outcomes[i]->has_value() ? Keep(std::move(**outcomes[i]), flights[i])
                                              : failure::Fault("never answered"));
  }
  return errors;
}

// All three lists must be equally long. A fatal check leaves only this helper, so the calling test
// goes on.
void ExpectLookups(const std::vector<KeyedLookup>& lookups,
                   const std::vector<failure::Expected<>>& errors,
                   const std::vector<Flight>& flights) {
  for (std::size_t i = 0; i < lookups.size(); ++i) {
    SCOPED_TRACE(fmt::format("lookup {} of key {}", i, lookups[i].key));
    if (lookups[i].found == 0) {
      ASSERT_FALSE(errors[i]);
      EXPECT_TRUE(errors[i].Error().Is(failure::Kind::NotFound));
    } else {
      ASSERT_TRUE(Succeeded(errors[i]));
      EXPECT_EQ(flights[i].ID, lookups[i].found);
      // The airline carries the key, as the tests insert "Air 2" for key 2, so a row handed to the
      // wrong lookup shows up here.
      EXPECT_EQ(flights[i].Airline, fmt::format("Air {}", lookups[i].found));
      EXPECT_EQ(flights[i].Price, 4999.5);
    }
  }
}

// Six keys are written as the server writes them: 1, 2, 3, 99, 2 again and 4. Key 3 is only absent
// if the test marks that row deleted first, and rows 1, 2 and 4 must exist.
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
  const std::vector<failure::Expected<>> errors = LookUpTogether(*loop_, kLookupsTogether, flights);
  ExpectLookups(kLookupsTogether, errors, flights);
  // The six plainly written keys went out as one statement; "02" went separately and is not
  // counted. The fresh pool above makes the count start from zero.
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
  // Gets the statements prepared against the old row shape. `flights` is passed by reference, so
  // ExpectLookups sees what LookUpTogether put there while the arguments were evaluated.
  ExpectLookups(kLookupsTogether, LookUpTogether(*loop_, kLookupsTogether, flights), flights);
  // The prepared statements now return a row of another shape: the server
  // refuses them (0A000) until they are prepared again.
  database_.Exec("ALTER TABLE flights ADD COLUMN note text");
  // Set anew before each round, so after the loop it holds the count from before the second round,
  // and the last check concerns that round alone.
  std::uint64_t sharedBefore = 0;
  // The first round meets the outdated statements and the second comes after recovery; both must
  // give every lookup its right answer.
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(fmt::format("round {} after the change", round));
    sharedBefore = loop_->Pool().Reader().KeyedSent();
    ExpectLookups(kLookupsTogether, LookUpTogether(*loop_, kLookupsTogether, flights), flights);
  }
  // Shared again once prepared afresh.
  EXPECT_GT(loop_->Pool().Reader().KeyedSent(), sharedBefore);
}

// Does without the StoreTest fixture, whose database object keeps connections that a restart would
// cut.
TEST(StorePoolTest, RecoversAfterServerRestart) {
  // Declared before the loop so that it is destroyed last: the pool closes its connections before
  // the database is dropped.
  const itest::RestartProofDatabase database;
  itest::StoreLoop loop(database.Name());
  ASSERT_TRUE(Succeeded(loop.Run(store::Migrate<Flight>(loop.Pool()))));
  Flight flight = SampleFlight();
  ASSERT_TRUE(Succeeded(loop.Run(store::Create(loop.Pool(), flight))));
  Flight read;
  ASSERT_TRUE(Succeeded(Keep(loop.Run(store::FirstByKey<Flight>(loop.Pool(), flight.ID)), read)));
  // Both kinds of connection have to be open before the restart, or their recovery would go
  // untested.
  ASSERT_EQ(loop.Pool().OpenCount(), 2U);  // a pooled connection and the reader

  // The asserts inside RestartCluster return only from that function; this wrapper makes their
  // failure end the test.
  ASSERT_NO_FATAL_FAILURE(itest::RestartCluster());
  // Both connections died with the server. A connection that has rested half a
  // second is questioned before it is lent, or before the reader sends on it.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  // Lookups by key go through the reader, while the Create below needs a pooled connection, so the
  // two calls test the recovery of each.
  EXPECT_TRUE(Succeeded(Keep(loop.Run(store::FirstByKey<Flight>(loop.Pool(), flight.ID)), read)));
  EXPECT_EQ(read.Airline, flight.Airline);
  Flight second = SampleFlight();
  EXPECT_TRUE(Succeeded(loop.Run(store::Create(loop.Pool(), second))));
  // Still two: the dead connections were replaced and are no longer counted.
  EXPECT_EQ(loop.Pool().OpenCount(), 2U);
}

}  // namespace
