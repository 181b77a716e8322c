// The loop's pipelined reader: many reads on one connection beside writes,
// failures, row locks, a restart of the server and more reads than it keeps
// on the wire.

#include <utility>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "models/models.hpp"
#include "store/schema/migrate.hpp"
#include "store/store.hpp"
#include "store_fixture.hpp"

namespace {

using models::Flight;
template <class T>
using Awaitable = boost::asio::awaitable<T>;

// What one coroutine asks the store, and how its answer reads.
enum class Step { FindFirst, FindSecond, FindMissing, CastError, Create, ListFirst };

template <class T>
std::string Described(const failure::Expected<T>& outcome, const std::string& found) {
  if (outcome) return found;
  const failure::Failure& failure = outcome.Error();
  if (failure.Is(failure::Kind::NotFound)) return "not found";
  return fmt::format("error {}{}", failure.sqlState,
                     failure.Is(failure::Kind::Unavailable) ? " unavailable" : "");
}

Flight SampleFlight() {
  Flight flight;
  flight.Airline = "Added";
  flight.Price = 10;
  flight.SeatsAvailable = 5;
  return flight;
}

Awaitable<std::string> Perform(store::Pool& pool, Step step) {
  switch (step) {
    case Step::FindFirst:
    case Step::FindSecond:
    case Step::FindMissing: {
      const char* key = step == Step::FindFirst ? "1" : step == Step::FindSecond ? "2" : "999";
      const auto flight = co_await store::FirstByKey<Flight>(pool, key);
      co_return Described(flight,
                          flight ? fmt::format("flight {} {}", flight->ID, flight->Airline) : "");
    }
    case Step::CastError: {
      // Fails as the server binds the value, in the middle of the batch.
      store::BoundList values{store::BindValue(std::string("not a number"))};
      const auto flight =
          co_await store::FirstMatch<Flight>(pool, "id = CAST(? AS bigint)", std::move(values));
      co_return Described(flight, "found");
    }
    case Step::Create: {
      Flight flight = SampleFlight();
      const failure::Expected<> created = co_await store::Create(pool, flight);
      co_return Described(created, "created");
    }
    case Step::ListFirst: {
      store::BoundList values{store::BindValue(std::string("First"))};
      const auto list = co_await store::AllMatch<Flight>(pool, "airline = ?", std::move(values));
      co_return Described(list, fmt::format("{} listed", list ? list->size() : 0));
    }
  }
  co_return "?";
}

std::string Expected(Step step) {
  switch (step) {
    case Step::FindFirst:
      return "flight 1 First";
    case Step::FindSecond:
      return "flight 2 Second";
    case Step::FindMissing:
      return "not found";
    case Step::CastError:
      return "error 22P02";
    case Step::Create:
      return "created";
    case Step::ListFirst:
      return "1 listed";
  }
  return "?";
}

class ReadPipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loop_.emplace(database_.Name(), 4);
    ASSERT_TRUE(itest::Succeeded(loop_->Run(store::Migrate<Flight>(loop_->Pool()))));
    InsertFlight(1, "First");
    InsertFlight(2, "Second");
    database_.Exec("SELECT setval(pg_get_serial_sequence('flights', 'id'), 100)");
  }

  void InsertFlight(std::uint64_t id, std::string_view airline) {
    database_.Exec(fmt::format(
        "INSERT INTO flights (id, created_at, updated_at, airline, price, seats_available) "
        "VALUES ({}, now(), now(), {}, 100, 10)",
        id, database_.Literal(airline)));
  }

  store::ReadPipeline& Reader() { return loop_->Pool().Reader(); }

  itest::Database database_;
  std::optional<itest::StoreLoop> loop_;
};

TEST_F(ReadPipelineTest, InterleavedReadsWritesAndFailuresEachGetTheirOwnAnswer) {
  using enum Step;
  const std::vector<std::vector<Step>> cases = {
      {FindFirst, CastError, FindSecond},
      {FindMissing, CastError, FindFirst},
      {FindFirst, Create, CastError, FindSecond, ListFirst},
      {CastError, CastError, FindMissing, FindSecond},
      {Create, FindFirst, FindMissing, Create, FindSecond, CastError, ListFirst},
  };
  for (std::size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE(fmt::format("case {}", c));
    // Spawned together, so the reads are queued in the same turn of the loop.
    std::vector<std::shared_ptr<std::optional<std::string>>> answers;
    for (const Step step : cases[c]) answers.push_back(loop_->Spawn(Perform(loop_->Pool(), step)));
    itest::CapturedStdout quiet;  // failed statements are logged
    loop_->RunAll();
    quiet.Text();
    for (std::size_t i = 0; i < answers.size(); ++i) {
      ASSERT_TRUE(answers[i]->has_value()) << i;
      EXPECT_EQ(**answers[i], Expected(cases[c][i])) << i;
    }
  }
  if (itest::Cluster().viaPooler) return;  // the pooler picks server connections itself
  // Every read of the loop went over one connection; writes took pooled ones.
  EXPECT_TRUE(Reader().Open());
  EXPECT_EQ(database_.Query("SELECT count(*) FROM pg_stat_activity WHERE datname = "
                            "current_database() AND query LIKE 'SELECT * FROM %flights%'"),
            itest::Rows{{"1"}});
}

Awaitable<bool> LookUpInTurn(store::Pool& pool, Flight& flight, std::size_t index,
                             std::vector<std::size_t>& finished, std::size_t& mostInFlight,
                             std::size_t& mostQueued) {
  store::ReadPipeline& reader = pool.Reader();
  mostQueued = std::max(mostQueued, reader.Queued());
  // By a condition rather than by key, so that each is a statement of its own.
  store::BoundList key{store::BindValue(std::uint64_t{index % 2 == 0 ? 1U : 2U})};
  auto found = co_await store::FirstMatch<Flight>(pool, "id = ?", std::move(key));
  mostInFlight = std::max(mostInFlight, reader.InFlight());
  finished.push_back(index);
  if (found) flight = std::move(*found);
  co_return static_cast<bool>(found);
}

TEST_F(ReadPipelineTest, MoreLookupsThanTheInFlightBoundAllCompleteInOrder) {
  constexpr std::size_t kLookups = 2 * store::kReaderInFlight + 7;
  std::vector<Flight> flights(kLookups);
  std::vector<std::size_t> finished;
  std::size_t mostInFlight = 0;
  std::size_t mostQueued = 0;
  std::vector<std::shared_ptr<std::optional<bool>>> outcomes;
  for (std::size_t i = 0; i < kLookups; ++i) {
    outcomes.push_back(loop_->Spawn(
        LookUpInTurn(loop_->Pool(), flights[i], i, finished, mostInFlight, mostQueued)));
  }
  loop_->RunAll();
  for (std::size_t i = 0; i < kLookups; ++i) {
    ASSERT_TRUE(outcomes[i]->has_value()) << i;
    EXPECT_TRUE(**outcomes[i]) << i;
    EXPECT_EQ(flights[i].ID, i % 2 == 0 ? 1U : 2U) << i;
  }
  std::vector<std::size_t> inOrder(kLookups);
  for (std::size_t i = 0; i < kLookups; ++i) inOrder[i] = i;
  EXPECT_EQ(finished, inOrder);
  EXPECT_LE(mostInFlight, store::kReaderInFlight);
  EXPECT_GT(mostInFlight, 1U);  // they shared round trips
  EXPECT_GT(mostQueued, 0U);    // and the bound held the rest back
}

TEST_F(ReadPipelineTest, RowLockedByAnotherClientHoldsUpOnlyTheWriteOnIt) {
  store::Pool& pool = loop_->Pool();
  Flight locked;
  ASSERT_TRUE(
      itest::Succeeded(itest::Keep(loop_->Run(store::FirstByKey<Flight>(pool, "1")), locked)));
  database_.Exec("BEGIN; SELECT 1 FROM flights WHERE id = 1 FOR UPDATE");
  locked.SeatsAvailable = 3;
  const auto write = loop_->Spawn(store::Save(pool, locked));
  const auto readOther = loop_->Spawn(store::FirstByKey<Flight>(pool, "2"));
  const auto readSame = loop_->Spawn(store::FirstByKey<Flight>(pool, "1"));
  ASSERT_TRUE(loop_->RunUntil([&] { return readOther->has_value() && readSame->has_value(); }));
  EXPECT_FALSE(write->has_value()) << "the write should still wait on the row lock";
  ASSERT_TRUE(itest::Succeeded(**readOther));
  EXPECT_EQ((**readOther)->ID, 2U);
  ASSERT_TRUE(itest::Succeeded(**readSame));  // a plain read takes no row lock
  EXPECT_EQ((**readSame)->SeatsAvailable, 10);
  database_.Exec("COMMIT");
  loop_->RunAll();
  ASSERT_TRUE(write->has_value());
  EXPECT_TRUE(itest::Succeeded(**write));
}

// A lookup that keeps the server busy for `seconds`: long enough for a
// restart to catch the reads queued behind it, or for those held back behind
// its batch to outwait the pool wait limit.
Awaitable<std::string> SlowLookup(store::Pool& pool, double seconds = 20.0) {
  store::BoundList values{store::BindValue(seconds)};
  const auto found =
      co_await store::FirstMatch<Flight>(pool, "(SELECT true FROM pg_sleep(?))", std::move(values));
  co_return Described(found, "found");
}

Awaitable<std::string> LookUp(store::Pool& pool, Flight& flight, std::string key) {
  auto found = co_await store::FirstByKey<Flight>(pool, key);
  if (found) flight = *found;
  co_return Described(found, "found");
}

TEST(ReadPipelineSlowBatchTest, ReadsHeldBackBehindASlowBatchOutwaitThePoolWaitOnTheServer) {
  const itest::Database database;
  store::TimeLimits limits;
  limits.poolWait = std::chrono::milliseconds(200);
  itest::StoreLoop loop(database.Name(), 4, limits);
  ASSERT_TRUE(itest::Succeeded(loop.Run(store::Migrate<Flight>(loop.Pool()))));
  Flight created = SampleFlight();
  ASSERT_TRUE(itest::Succeeded(loop.Run(store::Create(loop.Pool(), created))));

  const auto slow = loop.Spawn(SlowLookup(loop.Pool(), 0.8));
  store::ReadPipeline& reader = loop.Pool().Reader();
  ASSERT_TRUE(loop.RunUntil([&] { return reader.InFlight() == 1; }));
  // Queued while the slow batch is on the wire: they wait for it to be
  // answered, and past the pool wait they go out behind it instead of failing.
  Flight behind;
  const auto answer = loop.Spawn(LookUp(loop.Pool(), behind, std::to_string(created.ID)));
  ASSERT_TRUE(loop.RunUntil([&] { return reader.Queued() == 1; }));
  loop.RunAll();
  EXPECT_EQ(**slow, "found");
  EXPECT_EQ(**answer, "found");
  EXPECT_EQ(behind.Airline, "Added");
}

TEST(ReadPipelineRestartTest, ReadsOnTheWireFailUnavailableAndLaterOnesSucceed) {
  SKIP_VIA_POOLER("it goes on refusing new clients for a while after the cluster is back");
  const itest::RestartProofDatabase database;
  itest::StoreLoop loop(database.Name(), 4);
  ASSERT_TRUE(itest::Succeeded(loop.Run(store::Migrate<Flight>(loop.Pool()))));
  Flight created = SampleFlight();
  ASSERT_TRUE(itest::Succeeded(loop.Run(store::Create(loop.Pool(), created))));
  const std::string key = std::to_string(created.ID);
  Flight warm;
  ASSERT_TRUE(
      itest::Succeeded(itest::Keep(loop.Run(store::FirstByKey<Flight>(loop.Pool(), key)), warm)));

  constexpr std::size_t kBehind = 20;
  std::vector<std::shared_ptr<std::optional<std::string>>> answers{
      loop.Spawn(SlowLookup(loop.Pool()))};
  std::vector<Flight> flights(kBehind);
  for (Flight& flight : flights) answers.push_back(loop.Spawn(LookUp(loop.Pool(), flight, key)));
  store::ReadPipeline& reader = loop.Pool().Reader();
  // The slow read, and behind it the lookups, which share one statement.
  ASSERT_TRUE(loop.RunUntil([&] { return reader.InFlight() == 2; }));
  EXPECT_EQ(reader.KeyedSent(), 1U);

  ASSERT_NO_FATAL_FAILURE(itest::RestartCluster());
  // After the restart: the server it starts would inherit the saved descriptor.
  itest::CapturedStdout quiet;
  loop.RunAll();
  quiet.Text();
  const auto unavailable = [](const std::string& answer) {
    return answer.starts_with("error ") && answer.ends_with(" unavailable");
  };
  // The read the server was running fails. Those behind it never ran: they
  // fail with it when the connection broke first, or, when the server had
  // reported them skipped, go out again on the fresh connection.
  ASSERT_TRUE(answers[0]->has_value());
  EXPECT_TRUE(unavailable(answers[0]->value())) << answers[0]->value();
  for (std::size_t i = 1; i < answers.size(); ++i) {
    ASSERT_TRUE(answers[i]->has_value()) << i;
    EXPECT_TRUE(unavailable(answers[i]->value()) || answers[i]->value() == "found")
        << i << ": " << answers[i]->value();
  }
  // The next reads go out on a fresh connection, without a restart of anything here.
  for (int i = 0; i < 3; ++i) {
    Flight again;
    EXPECT_TRUE(itest::Succeeded(
        itest::Keep(loop.Run(store::FirstByKey<Flight>(loop.Pool(), key)), again)));
    EXPECT_EQ(again.Airline, "Added");
  }
}

}  // namespace
