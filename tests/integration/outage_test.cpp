// How the service answers when the database is away, hung, locked or
// changed under it while it runs.

#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api.hpp"
#include "epoll_watch.hpp"
#include "harness.hpp"

namespace {

using itest::Database;
using itest::Http;
using itest::Response;
using itest::Service;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kUnavailableBody = R"({"error":"Service unavailable"})";
constexpr std::string_view kInternalErrorBody = R"({"error":"Internal server error"})";
constexpr std::string_view kFlight =
    R"({"airline":"KLM","from":"AMS","to":"JFK","departure":"9am","arrival":"noon",)"
    R"("price":100,"seats_available":10})";

void ClusterControl(const char* action) {
  const char* control = std::getenv("TEST_PG_CTL");
  ASSERT_NE(control, nullptr) << "TEST_PG_CTL is not set: run through scripts/test.sh";
  ASSERT_EQ(std::system(fmt::format("'{}' {}", control, action).c_str()), 0);
}

// The postmaster of the test cluster and its children.
std::vector<pid_t> ClusterProcesses() {
  const char* dir = std::getenv("TEST_PG_DIR");
  if (dir == nullptr) return {};
  std::ifstream pidFile(std::string(dir) + "/data/postmaster.pid");
  pid_t postmaster = 0;
  pidFile >> postmaster;
  if (postmaster <= 0) return {};
  std::vector<pid_t> pids{postmaster};
  FILE* children = ::popen(fmt::format("pgrep -P {}", postmaster).c_str(), "r");
  if (children == nullptr) return pids;
  int child = 0;
  while (std::fscanf(children, "%d", &child) == 1) pids.push_back(child);
  ::pclose(children);
  return pids;
}

// Every process of the cluster stopped (SIGSTOP) while it lives: the
// database neither answers nor closes anything.
class HungCluster {
 public:
  HungCluster() : pids_(ClusterProcesses()) {
    for (const pid_t pid : pids_) ::kill(pid, SIGSTOP);
  }
  ~HungCluster() {
    for (const pid_t pid : pids_) ::kill(pid, SIGCONT);
  }
  HungCluster(const HungCluster&) = delete;
  HungCluster& operator=(const HungCluster&) = delete;
  bool Found() const { return !pids_.empty(); }

 private:
  std::vector<pid_t> pids_;
};

class OutageTest : public ::testing::Test {
 protected:
  void Start(itest::Vars extra = {}) {
    itest::ServiceOptions options;
    options.dotenv = itest::ServiceSettings(database_);
    options.environment = {{"SERVICE_MODE", "release"}};
    options.environment.merge(extra);
    service_.emplace(options);
  }

  std::string CreateFlight() {
    const Response response = Http().Request("POST", "/flights/", kFlight);
    EXPECT_EQ(response.status, 200) << response.body;
    const auto idAt = response.body.find("\"ID\":");
    return response.body.substr(idAt + 5, response.body.find(',', idAt) - idAt - 5);
  }

  static void ExpectUnavailable(const Response& response) {
    EXPECT_EQ(response.status, 503) << response.body;
    EXPECT_EQ(response.Header("Retry-After"), "1");
    EXPECT_EQ(response.body, kUnavailableBody);
  }

  static void ExpectInternalError(const Response& response) {
    EXPECT_EQ(response.status, 500) << response.body;
    EXPECT_FALSE(response.HasHeader("Retry-After"));
    EXPECT_EQ(response.body, kInternalErrorBody);
  }

  // Ends every session of the service with the database, as an operator or a
  // failover would.
  void EndServiceSessions() {
    database_.Exec(
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
        "WHERE datname = current_database() AND pid <> pg_backend_pid()");
  }

  Database database_;
  std::optional<Service> service_;
};

TEST_F(OutageTest, StoppedDatabaseAnswersUnavailableUntilItIsBack) {
  SKIP_VIA_POOLER("it goes on refusing new clients for a while after the cluster is back");
  Start();
  const std::string id = CreateFlight();
  ASSERT_NO_FATAL_FAILURE(ClusterControl("stop"));
  {
    Http http;
    ExpectUnavailable(http.Request("GET", "/flights/" + id));
    ExpectUnavailable(http.Request("GET", "/flights/"));
    ExpectUnavailable(http.Request("PUT", "/flights/" + id, R"({"seats_available":1})"));
    ExpectUnavailable(http.Request("POST", "/flights/", kFlight));
  }
  ASSERT_NO_FATAL_FAILURE(ClusterControl("start"));
  const Response back = Http().Request("GET", fmt::format("/flights/{}", id));
  EXPECT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(Http().Request("GET", "/flights/999999").status, 404);
}

// Every route family, with what each needs made before the outage: a bearer
// token (checked without the database) and a booking to name.
TEST_F(OutageTest, EveryRouteThatNeedsTheDatabaseAnswersUnavailable) {
  SKIP_VIA_POOLER("it goes on refusing new clients for a while after the cluster is back");
  Start();
  const std::string flight = CreateFlight();
  const std::string credentials = R"({"email":"ann@example.com","password":"pw-123456"})";
  Http http;
  ASSERT_EQ(http.Request("POST", "/auth/signup", credentials).status, 200);
  const Response login = http.Request("POST", "/auth/login", credentials);
  ASSERT_EQ(login.status, 200) << login.body;
  const itest::Headers auth = {
      {"Authorization", std::string("Bearer ") + itest::Json(login.body)["token"].GetString()}};
  const Response booked =
      http.Request("POST", "/bookings/", R"({"flight_id":)" + flight + "}", auth);
  ASSERT_EQ(booked.status, 200) << booked.body;
  const std::string booking = std::to_string(itest::Json(booked.body)["ID"].GetUint64());
  const std::string ofBooking = R"({"booking_id":)" + booking;

  struct Case {
    std::string method, target, body;
    itest::Headers headers;
  };
  const std::vector<Case> cases = {
      // Hashed before it is written: the outage is met only after the work.
      {"POST", "/auth/signup", R"({"email":"bob@example.com","password":"pw-123456"})", {}},
      {"POST", "/auth/login", credentials, {}},
      {"POST", "/bookings/", R"({"flight_id":)" + flight + "}", auth},
      {"GET", "/bookings/", "", auth},
      {"GET", "/bookings/" + booking, "", auth},
      {"POST", "/passengers/", ofBooking + R"(,"name":"Ann","age":30,"gender":"F"})", {}},
      {"GET", "/passengers/", "", {}},
      {"POST", "/transactions/", ofBooking + R"(,"amount":100,"payment_mode":"card"})", {}},
      {"GET", "/transactions/", "", {}},
      {"DELETE", "/flights/" + flight, "", {}},
  };
  ASSERT_NO_FATAL_FAILURE(ClusterControl("stop"));
  for (const Case& test : cases) {
    SCOPED_TRACE(test.method + " " + test.target);
    ExpectUnavailable(http.Request(test.method, test.target, test.body, test.headers));
  }
  ASSERT_NO_FATAL_FAILURE(ClusterControl("start"));
  // Back, and nothing of the refused writes was kept.
  const Response bookings = Http().Request("GET", "/bookings/", {}, auth);
  ASSERT_EQ(bookings.status, 200) << bookings.body;
  EXPECT_EQ(itest::Json(bookings.body).Size(), 1U);
  EXPECT_EQ(
      database_.Query("SELECT (SELECT count(*) FROM users), (SELECT count(*) FROM passengers), "
                      "(SELECT count(*) FROM transactions), "
                      "(SELECT count(*) FROM flights WHERE deleted_at IS NULL)"),
      (itest::Rows{{"1", "0", "0", "1"}}));
}

TEST_F(OutageTest, RestartUnderLookupLoadAnswersOnly503AndThenServesAgain) {
  SKIP_VIA_POOLER("it goes on refusing new clients for a while after the cluster is back");
  Start();
  const std::string id = CreateFlight();
  std::atomic<bool> done{false};
  std::vector<std::future<std::map<int, int>>> loads;  // status -> count
  for (int i = 0; i < 4; ++i) {
    loads.push_back(std::async(std::launch::async, [&] {
      std::map<int, int> statuses;
      Http http(itest::kServicePort, 30s);
      while (!done) ++statuses[http.Request("GET", "/flights/" + id).status];
      return statuses;
    }));
  }
  std::this_thread::sleep_for(300ms);  // lookups on the wire when the server goes
  ClusterControl("stop");
  ClusterControl("start");
  done = true;
  int served = 0;
  for (auto& load : loads) {
    for (const auto& [status, count] : load.get()) {
      EXPECT_TRUE(status == 200 || status == 503) << status << " x" << count;
      if (status == 200) served += count;
    }
  }
  EXPECT_GT(served, 0);
  // No restart of the service: the next lookups go out on a fresh connection.
  Http http;
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(http.Request("GET", "/flights/" + id).status, 200) << i;
  }
}

TEST_F(OutageTest, AddingAColumnWhileServingCostsNoRequest) {
  Start();
  const std::string id = CreateFlight();
  // Several connections, so that every event loop has statements prepared.
  std::vector<Http> clients(4);
  auto everyRequestSucceeds = [&] {
    for (Http& http : clients) {
      EXPECT_EQ(http.Request("GET", "/flights/" + id).status, 200);
      EXPECT_EQ(http.Request("GET", "/flights/").status, 200);
      EXPECT_EQ(http.Request("PUT", "/flights/" + id, R"({"seats_available":9})").status, 200);
    }
  };
  everyRequestSucceeds();
  database_.Exec("ALTER TABLE flights ADD COLUMN note text");
  everyRequestSucceeds();
  database_.Exec("ALTER TABLE flights ADD COLUMN gate text DEFAULT 'B4'");
  everyRequestSucceeds();
  const Response read = clients.front().Request("GET", "/flights/" + id);
  EXPECT_EQ(read.body.find("note"), std::string::npos) << read.body;
}

TEST_F(OutageTest, RowLockedByAnotherClientLeavesOtherReadsFast) {
  // One connection per loop asked for: the pool keeps reads one of their own.
  Start({{"DB_POOL_SIZE", "2"}});
  const std::string locked = CreateFlight();
  const std::string other = CreateFlight();
  database_.Exec("BEGIN; SELECT 1 FROM flights WHERE id = " + locked + " FOR UPDATE");

  // Blocked writes on several connections, so that every loop holds one.
  std::vector<std::future<int>> writes;
  for (int i = 0; i < 4; ++i) {
    writes.push_back(std::async(std::launch::async, [&] {
      Http http(itest::kServicePort, 30s);
      return http.Request("PUT", "/flights/" + locked, R"({"seats_available":1})").status;
    }));
  }
  std::this_thread::sleep_for(500ms);  // let the writes reach the lock
  for (int i = 0; i < 6; ++i) {
    const auto started = Clock::now();
    const Response read = Http().Request("GET", "/flights/" + other);
    EXPECT_EQ(read.status, 200) << read.body;
    EXPECT_LT(Clock::now() - started, 2s) << "read " << i << " waited behind the lock";
  }
  database_.Exec("COMMIT");
  for (auto& write : writes) EXPECT_EQ(write.get(), 200);
}

// A read that outlasts DB_READ_TIMEOUT_MS on its loop's reader (here one
// waiting for a table lock) is answered 503, and a read queued behind it on
// the same loop is answered, long before the lock and statement time-outs
// would have let either go.
TEST_F(OutageTest, ASlowReadHoldsUpTheOtherReadsOfItsLoopOnlyUntilTheReadTimeOut) {
  Start({{"DB_READ_TIMEOUT_MS", "500"},
         {"DB_LOCK_TIMEOUT_MS", "60000"},
         {"DB_STATEMENT_TIMEOUT_MS", "60000"}});
  const std::string id = CreateFlight();
  // Connections are dealt to the loops in turn: the first of these and the
  // last, a loop count later, share a loop. Each is answered before the next
  // opens, so that they are dealt in this order.
  const unsigned loops = std::max(1U, std::thread::hardware_concurrency());
  std::deque<Http> clients;
  for (unsigned i = 0; i <= loops; ++i) {
    ASSERT_EQ(clients.emplace_back().Request("GET", "/healthz").status, 200);
  }
  database_.Exec("BEGIN; LOCK TABLE flights IN ACCESS EXCLUSIVE MODE");
  auto slow = std::async(std::launch::async,
                         [&] { return clients.front().Request("GET", "/flights/" + id); });
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string waiting = database_.Query(
        "SELECT count(*) FROM pg_locks WHERE NOT granted AND relation = 'flights'::regclass")[0][0];
    if (waiting == "1") break;
    std::this_thread::sleep_for(20ms);
  }
  const Response queued = clients.back().Request("GET", "/passengers/?limit=1");
  EXPECT_EQ(queued.status, 200) << queued.body;
  ExpectUnavailable(slow.get());
  database_.Exec("COMMIT");
}

// A write left waiting on a row lock by another client's transaction, whose
// own client hangs up meanwhile, is cancelled where it runs, alone on its
// connection: it stops waiting long before its lock time-out, and never
// applies the change nobody is left to hear of.
TEST_F(OutageTest, AWriteWhoseClientHungUpIsCancelledOnItsConnection) {
  Start({{"DB_LOCK_TIMEOUT_MS", "60000"}, {"DB_STATEMENT_TIMEOUT_MS", "60000"}});
  const std::string id = CreateFlight();
  const auto waiting = [&] {
    return database_.Query(
        "SELECT count(*) FROM pg_locks WHERE NOT granted AND locktype = 'transactionid'")[0][0];
  };
  const auto until = [](const auto& done) {
    for (int attempt = 0; attempt < 250 && !done(); ++attempt) std::this_thread::sleep_for(20ms);
  };
  database_.Exec("BEGIN; SELECT 1 FROM flights WHERE id = " + id + " FOR UPDATE");
  {
    Http client;
    const std::string body = R"({"seats_available":7777})";
    client.SendRaw(
        fmt::format("PUT /flights/{} HTTP/1.1\r\nHost: t\r\nContent-Length: {}\r\n\r\n{}", id,
                    body.size(), body));
    until([&] { return waiting() == "1"; });
    ASSERT_EQ(waiting(), "1") << "the write never reached the lock";
  }  // hangs up
  until([&] { return waiting() == "0"; });
  EXPECT_EQ(waiting(), "0") << "the write still waits for its lock";
  database_.Exec("COMMIT");
  EXPECT_EQ(database_.Query("SELECT seats_available FROM flights WHERE id = " + id)[0][0], "10");
}

TEST_F(OutageTest, HungDatabaseAnswersUnavailableWithinTheTimeLimits) {
  Start({{"DB_CONNECT_TIMEOUT_MS", "1000"},
         {"DB_POOL_WAIT_MS", "1000"},
         {"DB_LOCK_TIMEOUT_MS", "1000"},
         {"DB_STATEMENT_TIMEOUT_MS", "1000"}});
  const std::string id = CreateFlight();
  {
    const HungCluster hung;
    ASSERT_TRUE(hung.Found()) << "no postmaster.pid under TEST_PG_DIR";
    std::vector<std::future<Response>> reads;
    for (int i = 0; i < 4; ++i) {
      reads.push_back(std::async(std::launch::async, [&] {
        return Http(itest::kServicePort, 30s).Request("GET", "/flights/" + id);
      }));
    }
    const auto started = Clock::now();
    const Response health = Http().Request("GET", "/");
    EXPECT_EQ(health.status, 200);
    EXPECT_LT(Clock::now() - started, 2s);
    for (auto& read : reads) ExpectUnavailable(read.get());
    // Statement limit 1 s plus the client's 2 s grace, with room for a busy machine.
    EXPECT_LT(Clock::now() - started, 15s);
  }
  Response back;
  for (int attempt = 0; attempt < 20; ++attempt) {
    back = Http().Request("GET", "/flights/" + id);
    if (back.status == 200) break;
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_EQ(back.status, 200) << back.body;
}

TEST_F(OutageTest, ClientTextInStatementsCannotForgeLogLines) {
  Start();
  const Response response = Http().Request("GET", "/flights/x%0d%0a2026%2012%2016%20FAKE%1b%5B31m");
  EXPECT_EQ(response.status, 404);
  ASSERT_TRUE(service_->WaitForStdout("FAKE"));
  const std::string out = service_->Stdout();
  EXPECT_EQ(out.find("\r\n2026 12 16 FAKE"), std::string::npos);
  EXPECT_EQ(out.find("FAKE\x1b"), std::string::npos);
  EXPECT_EQ(out.find('\0'), std::string::npos);
  EXPECT_NE(out.find(R"('x\r\n2026 12 16 FAKE\x1b[31m')"), std::string::npos) << out;
}

TEST_F(OutageTest, TextHoldingNulIsRefusedAndNeverStored) {
  Start();
  const std::string id = CreateFlight();
  Http http;
  constexpr std::string_view kRefusal =
      R"({"error":"Text values cannot contain the character U+0000"})";
  const Response created = http.Request("POST", "/flights/", R"({"departure":"abc\u0000def"})");
  EXPECT_EQ(created.status, 400);
  EXPECT_EQ(created.body, kRefusal);
  const Response updated = http.Request("PUT", "/flights/" + id, R"({"to":"a\u0000b"})");
  EXPECT_EQ(updated.status, 400);
  EXPECT_EQ(updated.body, kRefusal);
  EXPECT_EQ(database_.Query("SELECT count(*), min(\"to\") FROM flights"),
            (itest::Rows{{"1", "JFK"}}));
}

// One request of each kind the load sends: a lookup, a write, and one that
// touches no database. The request must be answered; during an outage it may
// be refused (503) or, for a write whose answer was lost, fail (500).
void RequestEachKind(Http& http, const std::string& id, std::map<int, int>& statuses) {
  ++statuses[http.Request("GET", "/flights/" + id).status];
  ++statuses[http.Request("POST", "/flights/", kFlight).status];
  ++statuses[http.Request("GET", "/healthz").status];
}

TEST_F(OutageTest, EndedSessionsAndRestartsLeaveEverySocketWatched) {
  SKIP_VIA_POOLER("the pooler, not the service, holds the sessions the server ends");
  Start({{"DB_POOL_SIZE", "8"}});
  const std::string id = CreateFlight();
  const auto databasePort = static_cast<unsigned short>(std::stoi(itest::Cluster().port));
  // Busy clients keep several pooled connections open on every loop; they
  // pause while the server ends its sessions, so that the dead connections
  // rest in the pools while new sockets are made.
  std::atomic<bool> done{false};
  std::atomic<bool> quiet{false};
  std::atomic<int> busy{0};
  const auto deadline = Clock::now() + 5min;
  std::vector<std::future<std::map<int, int>>> loads;
  for (int i = 0; i < 4; ++i) {
    loads.push_back(std::async(std::launch::async, [&] {
      std::map<int, int> statuses;
      Http http(itest::kServicePort, 20s);
      for (int round = 0; round < 5000 && !done && Clock::now() < deadline;) {
        ++busy;
        if (quiet) {
          --busy;
          std::this_thread::sleep_for(5ms);
          continue;
        }
        RequestEachKind(http, id, statuses);
        --busy;
        ++round;
      }
      return statuses;
    }));
  }
  std::deque<Http> resting;
  for (int i = 0; i < 4; ++i) resting.emplace_back(itest::kServicePort, 20s);
  std::map<int, int> statuses;
  for (int cycle = 0; cycle < 20; ++cycle) {
    SCOPED_TRACE(cycle);
    std::this_thread::sleep_for(200ms);
    quiet = true;
    while (busy > 0) std::this_thread::sleep_for(5ms);
    if (cycle % 2 == 0) {
      EndServiceSessions();
    } else {
      ClusterControl("stop");
      ClusterControl("start");
    }
    std::this_thread::sleep_for(200ms);  // the pools read the farewells
    // New client sockets, made while the dead connections still rest...
    std::deque<Http> fresh;
    for (int i = 0; i < 6; ++i) {
      ++statuses[fresh.emplace_back(itest::kServicePort, 20s).Request("GET", "/healthz").status];
    }
    // ...which the pools then drop, and every socket must still be heard.
    for (Http& http : resting) RequestEachKind(http, id, statuses);
    for (Http& http : fresh) ++statuses[http.Request("GET", "/healthz").status];
    quiet = false;
  }
  done = true;
  for (auto& load : loads) {
    for (const auto& [status, count] : load.get()) statuses[status] += count;
  }
  for (const auto& [status, count] : statuses) {
    EXPECT_TRUE(status == 200 || status == 503 || status == 500) << status << " x" << count;
  }
  // Back to normal on every connection, resting ones included.
  for (Http& http : resting) {
    std::map<int, int> after;
    RequestEachKind(http, id, after);
    EXPECT_EQ(after, (std::map<int, int>{{200, 3}}));
  }
  for (const std::string& fault :
       itest::EpollFaults(service_->Pid(), itest::kServicePort, databasePort)) {
    ADD_FAILURE() << fault;
  }
}

TEST_F(OutageTest, AWriteLeftWithoutAnswerIsNotOfferedForRetry) {
  SKIP_VIA_POOLER("the pooler's server session, stopped mid-write, outlives the test database");
  Start({{"DB_POOL_WAIT_MS", "1000"},
         {"DB_LOCK_TIMEOUT_MS", "1000"},
         {"DB_STATEMENT_TIMEOUT_MS", "1000"}});
  // One client connection, so one loop: the write goes out on the
  // connection the first one opened.
  Http http(itest::kServicePort, 30s);
  ASSERT_EQ(http.Request("POST", "/flights/", kFlight).status, 200);
  Response write;
  {
    const HungCluster hung;
    ASSERT_TRUE(hung.Found()) << "no postmaster.pid under TEST_PG_DIR";
    write = http.Request("POST", "/flights/", kFlight);
  }
  ExpectInternalError(write);
  EXPECT_TRUE(service_->WaitForStdout("outcome unknown")) << service_->Stdout();
  // What a client retrying it would have risked: the write was sent whole and
  // the server, once resumed, may well commit it.
}

TEST_F(OutageTest, FaultsOfTheSchemaOrRightsAreNotMissingRecords) {
  Start();
  const std::string id = CreateFlight();
  const std::string credentials = R"({"email":"ann@example.com","password":"pw-123456"})";
  ASSERT_EQ(Http().Request("POST", "/auth/signup", credentials).status, 200);
  const std::string passenger = R"({"booking_id":1,"name":"Ann","age":30,"gender":"F"})";
  struct Case {
    std::string breakIt, mendIt, method, target, body;
    int status;
    std::string readiness;  // the /readyz error while broken
  };
  const std::vector<Case> cases = {
      {"ALTER TABLE flights RENAME TO flights_x", "ALTER TABLE flights_x RENAME TO flights", "GET",
       "/flights/" + id, "", 500, "table flights is not readable"},
      {"ALTER TABLE flights RENAME TO flights_x", "ALTER TABLE flights_x RENAME TO flights", "PUT",
       "/flights/" + id, R"({"seats_available":3})", 500, "table flights is not readable"},
      {"ALTER TABLE bookings RENAME TO bookings_x", "ALTER TABLE bookings_x RENAME TO bookings",
       "POST", "/passengers/", passenger, 500, "table bookings is not readable"},
      {"ALTER TABLE users RENAME TO users_x", "ALTER TABLE users_x RENAME TO users", "POST",
       "/auth/login", credentials, 500, "table users is not readable"},
      {"REVOKE SELECT ON flights FROM CURRENT_USER", "GRANT SELECT ON flights TO CURRENT_USER",
       "GET", "/flights/" + id, "", 500, "table flights is not readable"},
  };
  Http http;
  for (const Case& test : cases) {
    SCOPED_TRACE(test.breakIt + ", " + test.method + " " + test.target);
    database_.Exec(test.breakIt);
    ExpectInternalError(http.Request(test.method, test.target, test.body));
    // A key no record can have is still not found, without asking the database.
    EXPECT_EQ(http.Request("GET", "/flights/abc").status, 404);
    const Response ready = http.Request("GET", "/readyz");
    EXPECT_EQ(ready.status, 503);
    EXPECT_EQ(ready.body,
              fmt::format(R"({{"error":"{}","status":"unavailable"}})", test.readiness));
    database_.Exec(test.mendIt);
    EXPECT_EQ(http.Request(test.method, test.target, test.body).status,
              test.target == "/passengers/" ? 404 : 200);
  }
  EXPECT_EQ(http.Request("GET", "/readyz").status, 200);
}

TEST_F(OutageTest, AReadOnlyDatabaseRefusesWritesForNowNotForever) {
  Start();
  const std::string id = CreateFlight();
  // As a primary shows while it restarts as a standby during a failover.
  database_.Exec("ALTER DATABASE \"" + database_.Name() +
                 "\" SET default_transaction_read_only = on");
  EndServiceSessions();
  std::this_thread::sleep_for(200ms);  // the service sees its sessions end
  Http http;
  for (int attempt = 0; attempt < 2; ++attempt) {
    ExpectUnavailable(http.Request("PUT", "/flights/" + id, R"({"seats_available":3})"));
    ExpectUnavailable(http.Request("POST", "/flights/", kFlight));
  }
  EXPECT_NE(service_->Stdout().find("25006"), std::string::npos) << service_->Stdout();
  EXPECT_EQ(http.Request("GET", "/flights/" + id).status, 200);
  database_.Exec("ALTER DATABASE \"" + database_.Name() + "\" RESET default_transaction_read_only");
  EndServiceSessions();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(http.Request("PUT", "/flights/" + id, R"({"seats_available":3})").status, 200);
}

}  // namespace
