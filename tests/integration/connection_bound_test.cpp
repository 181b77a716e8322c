// DB_POOL_SIZE bounds the database connections of the whole process, however
// many event loops are asked for: counted on the server, under load that
// keeps every kind of connection busy (the loops' readers, writes, long
// listings, the first loop's standby check).

#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api.hpp"
#include "harness.hpp"

namespace {

using namespace std::chrono_literals;
using itest::Http;
using itest::Response;

// Longer than a page (1000), so that a whole listing borrows a pooled connection.
constexpr int kFlights = 1500;
// Far more clients than the pool sizes tested, 3 and 5, so requests have to compete for
// connections.
constexpr int kClients = 24;
constexpr int kRoundsEach = 30;

// Counts the backends a server has for one database, from a connection to its
// "postgres" database, so that the count leaves the counter out, and leaving
// out the backend `ownPid` too (the test's own connection to the database).
// Through PgBouncer these are the pooler's server connections for the service.
class Backends {
 public:
  // No backend has process id 0, so the default leaves nothing out. A failed connection throws, so
  // a counter that exists has been connected.
  Backends(const std::string& port, std::string database, std::string ownPid = "0")
      : database_(std::move(database)), ownPid_(std::move(ownPid)) {
    const itest::ClusterSettings& cluster = itest::Cluster();
    // libpq reads the two arrays in step and stops at the null key, so their entries must stay in
    // the same order.
    const char* keys[] = {"host", "port", "user", "password", "dbname", nullptr};
    const char* values[] = {cluster.host.c_str(),     port.c_str(), cluster.user.c_str(),
                            cluster.password.c_str(), "postgres",   nullptr};
    // The handle is stored before its status is checked, because libpq wants even a failed
    // connection released; the member does that when the constructor throws.
    connection_.reset(PQconnectdbParams(keys, values, 0));
    if (PQstatus(connection_.get()) != CONNECTION_OK) {
      throw std::runtime_error(PQerrorMessage(connection_.get()));
    }
  }

  // Asks the server anew on each call. The filter on client backends keeps out the server's own
  // workers, such as autovacuum, which the pool size does not govern.
  int Count() {
    const char* params[] = {database_.c_str(), ownPid_.c_str()};
    const std::unique_ptr<PGresult, decltype(&PQclear)> result(
        PQexecParams(connection_.get(),
                     "SELECT count(*) FROM pg_stat_activity "
                     "WHERE datname = $1 AND backend_type = 'client backend' AND pid <> $2::int",
                     2, nullptr, params, nullptr, nullptr, 0),
        &PQclear);
    if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
      throw std::runtime_error(PQerrorMessage(connection_.get()));
    }
    return std::stoi(PQgetvalue(result.get(), 0, 0));
  }

 private:
  std::string database_;
  std::string ownPid_;
  std::unique_ptr<PGconn, decltype(&PQfinish)> connection_{nullptr, &PQfinish};
};

std::string PrimaryPort() {
  const itest::ClusterSettings& cluster = itest::Cluster();
  return cluster.directPort.empty() ? cluster.port : cluster.directPort;
}

// The most each counter saw, sampled until stopped.
class PeakSampler {
 public:
  // Keeps bare pointers, so the counters must outlive the sampler, and nothing else may use their
  // connections while it runs. The thread starts in the body, once the members it reads are ready.
  explicit PeakSampler(std::vector<Backends*> servers)
      : servers_(std::move(servers)), peaks_(servers_.size(), 0) {
    thread_ = std::thread([this] {
      while (!stop_) {
        for (std::size_t i = 0; i < servers_.size(); ++i) {
          // Only the sampling thread touches the peaks until Stop has joined it, so they need no
          // lock.
          peaks_[i] = std::max(peaks_[i], servers_[i]->Count());
        }
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  ~PeakSampler() { Stop(); }
  PeakSampler(const PeakSampler&) = delete;
  PeakSampler& operator=(const PeakSampler&) = delete;

  // May be called again: after the first call there is no thread left to join, which lets the
  // destructor call it too. The join comes before the return, so the peaks no longer change.
  const std::vector<int>& Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return peaks_;
  }

 private:
  std::vector<Backends*> servers_;
  std::vector<int> peaks_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string Credentials() { return R"({"email":"bound@example.com","password":"pw-123456"})"; }

std::string TokenOf(Http& http) {
  EXPECT_EQ(http.Request("POST", "/auth/signup", Credentials()).status, 200);
  const Response login = http.Request("POST", "/auth/login", Credentials());
  EXPECT_EQ(login.status, 200) << login.body;
  return std::string("Bearer ") + itest::Json(login.body)["token"].GetString();
}

// Every client on a connection of its own, so that the connections are dealt
// to every loop: lookups, bookings, readiness checks and whole listings.
std::map<int, int> ConcurrentLoad(const std::string& bearer) {
  std::mutex lock;
  std::map<int, int> statuses;
  std::vector<std::thread> clients;
  for (int client = 0; client < kClients; ++client) {
    clients.emplace_back([&, client] {
      // Seeded with the client's number, so each client asks for the same flights in every run.
      std::mt19937 random(static_cast<unsigned>(client));
      // Both ends are included. The ids 1 to 1500 match the rows the test inserts into a new
      // database.
      std::uniform_int_distribution<int> flight(1, kFlights);
      // Each thread counts for itself and takes the lock once at the end, so counting does not
      // hold up the load.
      std::map<int, int> seen;
      try {
        Http http(itest::kServicePort, 60s);
        for (int round = 0; round < kRoundsEach; ++round) {
          const std::string id = std::to_string(flight(random));
          ++seen[http.Request("GET", "/flights/" + id).status];
          ++seen[http.Request("POST", "/bookings/", R"({"flight_id":)" + id + "}",
                              {{"Authorization", bearer}})
                     .status];
          // The remainders spread the heavier requests out: client 3 lists all flights in rounds
          // 3, 13 and 23, while client 4 does so a round later.
          if (round % 10 == client % 10) ++seen[http.Request("GET", "/flights/").status];
          if (round % 15 == client % 15) ++seen[http.Request("GET", "/readyz").status];
        }
      } catch (const std::exception&) {
        // Status 0 is no HTTP status, so NotAnswered200 counts it as a failure. The exception also
        // ends this client's remaining rounds.
        ++seen[0];  // no answer
      }
      const std::lock_guard guard(lock);
      for (const auto& [status, count] : seen) statuses[status] += count;
    });
  }
  for (std::thread& client : clients) client.join();
  return statuses;
}

int NotAnswered200(const std::map<int, int>& statuses) {
  int others = 0;
  for (const auto& [status, count] : statuses) {
    if (status != 200) others += count;
  }
  return others;
}

struct BoundCase {
  std::string name;
  std::string poolSize;
  std::string eventLoops;
  bool standby;
};

TEST(ConnectionBound, DbPoolSizeBoundsTheServersConnectionsWhateverTheLoops) {
  SKIP_VIA_CLUSTER("the cluster's instances keep their own settings");
  const char* standbyPort = std::getenv("TEST_PG_STANDBY_PORT");
  const std::vector<BoundCase> cases = {
      {"three, eight loops asked for", "3", "8", false},
      {"five, four loops asked for, a standby", "5", "4", true},
  };
  for (const BoundCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A missing standby fails the test instead of skipping the case, so the case cannot drop out
    // unnoticed.
    if (c.standby && standbyPort == nullptr) {
      ADD_FAILURE() << "no standby: run through scripts/test.sh";
      continue;
    }
    itest::Database database;
    itest::ServiceOptions options;
    options.dotenv = itest::ServiceSettings(database);
    options.dotenv->emplace("DB_POOL_SIZE", c.poolSize);
    options.dotenv->emplace("EVENT_LOOPS", c.eventLoops);
    if (c.standby) {
      options.dotenv->emplace("DB_READ_HOST", "127.0.0.1");
      options.dotenv->emplace("DB_READ_PORT", standbyPort);
    }
    options.environment = {{"SERVICE_MODE", "release"}};
    itest::Service service(options);
    ASSERT_TRUE(service.Running()) << service.Stderr();
    // A million seats a flight is far beyond the 24 * 30 = 720 bookings made, so none is refused
    // for want of seats.
    database.Exec(
        "INSERT INTO flights (created_at, updated_at, airline, \"from\", \"to\", departure, "
        "arrival, price, seats_available) SELECT now(), now(), 'A', 'F', 'T', "
        "'2027-03-01T08:30:00Z', '2027-03-01T10:45:00Z', 100, 1000000 "
        "FROM generate_series(1, " +
        std::to_string(kFlights) + ")");
    Http http;
    const std::string bearer = TokenOf(http);

    Backends primary(PrimaryPort(), database.Name(),
                     database.Query("SELECT pg_backend_pid()")[0][0]);
    // Declared outside the condition below, and before the sampler, because the sampler keeps a
    // pointer to the counter inside.
    std::optional<Backends> standby;
    std::vector<Backends*> servers{&primary};
    if (c.standby) servers.push_back(&standby.emplace(standbyPort, database.Name()));
    PeakSampler sampler(servers);
    const std::map<int, int> statuses = ConcurrentLoad(bearer);
    const std::vector<int> peaks = sampler.Stop();

    const int bound = std::stoi(c.poolSize);
    // Requests beyond the pool's size have to wait for a connection, not fail.
    EXPECT_EQ(NotAnswered200(statuses), 0) << "every request answered 200";
    EXPECT_LE(peaks[0], bound) << "connections to the primary";
    // The lower limits keep the test honest: a count that looked at the wrong server or database
    // would stay at 0 and pass the upper bound.
    EXPECT_GE(peaks[0], 2) << "the count sees the service's connections";
    if (c.standby) {
      EXPECT_LE(peaks[1], bound) << "connections to the standby, bounded apart";
      EXPECT_GE(peaks[1], 1) << "the count sees the standby's connections";
    }
    EXPECT_TRUE(service.Running());
  }
}

}  // namespace
