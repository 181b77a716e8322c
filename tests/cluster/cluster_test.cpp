// The service as scripts/cluster.sh lays it out: instances behind HAProxy on kServicePort,
// PgBouncer, and two PostgreSQL nodes under Patroni. Run through scripts/test.sh with
// TEST_VIA_CLUSTER set; each test bounds its load in count and time.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "api.hpp"
#include "harness.hpp"
#include "metric_value.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using itest::Http;
using itest::Response;

constexpr const char* kUnavailable = R"({"error":"Service unavailable"})";

// Runs scripts/cluster.sh with ARGS; gives what it printed, and fails the test when it fails.
std::string Ctl(const std::string& args) {
  const std::string command = fmt::format("'{}' {} 2>&1", itest::Cluster().clusterCtl, args);
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  const int status = ::pclose(pipe);
  EXPECT_EQ(status, 0) << command << ":\n" << output;
  return output;
}

bool BackendIs(const std::string& server, const std::string& state) {
  return Ctl("backends").find("instances " + server + " " + state) != std::string::npos;
}

// How many servers of `listener` in `cluster.sh backends`' answer are in `state` (a line's whole
// state: "UP" is not "UP 1/2"), and how many there are at all.
std::pair<int, int> ServersIn(const std::string& listener, const std::string& state) {
  const std::string backends = Ctl("backends");
  int matching = 0;
  int all = 0;
  const std::string prefix = listener + " ";
  for (std::size_t at = 0; at < backends.size();) {
    const std::size_t end = std::min(backends.find('\n', at), backends.size());
    const std::string line = backends.substr(at, end - at);
    if (line.starts_with(prefix)) {
      ++all;
      matching += line.ends_with(" " + state) ? 1 : 0;
    }
    at = end + 1;
  }
  return {matching, all};
}

// One request as a client saw it; status 0 when the connection ended or timed out first.
struct Sent {
  Clock::time_point sent;
  Clock::time_point answered;
  Response response;
};

class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!itest::Cluster().viaCluster) GTEST_SKIP() << "needs TEST_VIA_CLUSTER (scripts/test.sh)";
    // Whatever an earlier test stopped comes back first.
    Ctl("start standby");
    Ctl("await");
    database = std::make_unique<itest::Database>();
    itest::ServiceOptions options;
    options.dotenv = itest::ServiceSettings(*database);
    service = std::make_unique<itest::Service>(options);
  }

  std::string NewFlight(int seats) {
    Http http;
    const Response response = http.Request(
        "POST", "/flights/", R"({"airline":"C","seats_available":)" + std::to_string(seats) + "}");
    EXPECT_EQ(response.status, 200) << response.body;
    return itest::IdOf(response);
  }

  itest::Headers NewBearer(const std::string& email) {
    Http http;
    const std::string credentials = R"({"email":")" + email + R"(","password":"pw-123456"})";
    EXPECT_EQ(http.Request("POST", "/auth/signup", credentials).status, 200);
    const Response login = http.Request("POST", "/auth/login", credentials);
    EXPECT_EQ(login.status, 200) << login.body;
    return {
        {"Authorization", std::string("Bearer ") + itest::Json(login.body)["token"].GetString()}};
  }

  std::string Scalar(const std::string& sql) { return database->Query(sql)[0][0]; }

  // Bookings on `flight` from `clients` threads, each on a keep-alive connection of its own
  // (opened again after an answer that closed it), at most `perClient` each and until `stop`
  // or `limit` has passed. A request that gets no answer within `timeout` reads as status 0.
  std::vector<Sent> Book(const std::string& flight, int clients, int perClient,
                         std::chrono::milliseconds limit, const std::atomic<bool>& stop,
                         std::chrono::milliseconds timeout = 5s) {
    const itest::Headers auth = NewBearer("booker-" + flight + "@example.com");
    const std::string body = R"({"flight_id":)" + flight + "}";
    const auto deadline = Clock::now() + limit;
    std::mutex mutex;
    std::vector<Sent> all;
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&] {
        std::vector<Sent> mine;
        std::unique_ptr<Http> http;
        for (int n = 0; n < perClient && !stop && Clock::now() < deadline; ++n) {
          Sent sent{Clock::now(), {}, {}};
          try {
            if (!http) http = std::make_unique<Http>(itest::kServicePort, timeout);
            sent.response = http->Request("POST", "/bookings/", body, auth);
          } catch (const std::exception& error) {
            sent.response.body = error.what();
          }
          sent.answered = Clock::now();
          if (sent.response.status == 200) lastOk_ = sent.answered.time_since_epoch().count();
          if (sent.response.status != 200 || sent.response.Header("Connection") == "close")
            http.reset();
          if (sent.response.status != 200) std::this_thread::sleep_for(50ms);
          mine.push_back(std::move(sent));
        }
        const std::lock_guard lock(mutex);
        all.insert(all.end(), mine.begin(), mine.end());
      });
    }
    for (auto& thread : threads) thread.join();
    std::ranges::sort(all, {}, &Sent::answered);
    return all;
  }

  // Every booking answered 200 is stored, and the flight's seats and its confirmed bookings
  // add up to what it had.
  void ExpectStoredAndBalanced(const std::vector<Sent>& sent, const std::string& flight,
                               int seats) {
    std::string ids;
    std::size_t confirmed = 0;
    for (const Sent& s : sent) {
      if (s.response.status != 200) continue;
      ids += (ids.empty() ? "" : ",") + itest::IdOf(s.response);
      ++confirmed;
    }
    if (!ids.empty()) {
      EXPECT_EQ(Scalar("SELECT count(*) FROM bookings WHERE id IN (" + ids + ")"),
                std::to_string(confirmed));
    }
    const int left = std::stoi(Scalar("SELECT seats_available FROM flights WHERE id = " + flight));
    const int booked = std::stoi(Scalar(
        "SELECT count(*) FROM bookings WHERE status = 'confirmed' AND flight_id = " + flight));
    EXPECT_GE(left, 0);
    EXPECT_EQ(left + booked, seats);
  }

  // The instance's count of POST /bookings/ answers, from its own /metrics in its namespace.
  static double BookingsServedBy(const std::string& address) {
    const std::string text = Http(address, itest::kServicePort).Request("GET", "/metrics").body;
    double total = 0;
    for (const char* status : {"200", "400", "500", "503"}) {
      total += itest::MetricValue(
          text,
          fmt::format(R"(http_requests_total{{method="POST",route="/bookings/",status="{}"}})",
                      status));
    }
    return total;
  }

  std::unique_ptr<itest::Database> database;
  std::unique_ptr<itest::Service> service;
  // When the last booking answered 200 was answered.
  std::atomic<Clock::rep> lastOk_{0};
};

TEST_F(ClusterTest, ManyClientsBookExactlyTheSeatsThereAreAndEveryInstanceServes) {
  constexpr int kSeats = 40;
  const std::string flight = NewFlight(kSeats);
  const auto& instances = itest::Cluster().instanceAddresses;
  std::vector<double> before;
  for (const auto& address : instances) before.push_back(BookingsServedBy(address));

  const std::atomic<bool> stop{false};
  const std::vector<Sent> sent = Book(flight, 16, 10, 60s, stop);

  int confirmed = 0;
  for (const Sent& s : sent) {
    if (s.response.status == 200) {
      ++confirmed;
    } else {
      EXPECT_EQ(s.response.status, 400) << s.response.body;
      EXPECT_EQ(itest::ErrorText(s.response), "No seats available");
    }
  }
  EXPECT_EQ(sent.size(), 160u);
  EXPECT_EQ(confirmed, kSeats);
  EXPECT_EQ(Scalar("SELECT seats_available FROM flights WHERE id = " + flight), "0");
  ExpectStoredAndBalanced(sent, flight, kSeats);

  double total = 0;
  std::vector<double> served;
  for (std::size_t i = 0; i < instances.size(); ++i) {
    served.push_back(BookingsServedBy(instances[i]) - before[i]);
    total += served.back();
  }
  EXPECT_EQ(total, 160);
  for (std::size_t i = 0; i < instances.size(); ++i) {
    std::cout << "instance " << instances[i] << " served " << served[i] << " of " << total
              << " bookings\n";
    // About an equal share each; a quarter of it is far below what leastconn gives.
    EXPECT_GE(served[i], total / static_cast<double>(instances.size()) / 4) << instances[i];
  }
}

TEST_F(ClusterTest, AKilledInstanceGetsNoMoreRequestsAndOnlyItsRequestsInFlightFail) {
  constexpr int kSeats = 100000;
  constexpr int kClients = 8;
  const std::string flight = NewFlight(kSeats);
  const std::string victim = fmt::format("i{}", itest::Cluster().instanceAddresses.size());
  std::atomic<bool> stop{false};
  Clock::time_point killed;
  Clock::time_point markedDown;
  std::thread killer([&] {
    std::this_thread::sleep_for(1500ms);
    killed = Clock::now();
    const std::string instance = std::to_string(itest::Cluster().instanceAddresses.size());
    // Left to its supervisor, it would be back within seconds.
    Ctl("supervisor stop " + instance);
    Ctl("kill instance " + instance);
    const auto deadline = killed + 10s;
    while (!BackendIs(victim, "DOWN") && Clock::now() < deadline)
      std::this_thread::sleep_for(100ms);
    markedDown = Clock::now();
    std::this_thread::sleep_for(2s);
    stop = true;
  });
  const std::vector<Sent> sent = Book(flight, kClients, 2000, 30s, stop);
  killer.join();

  // Two failed checks one second apart, and the time a check may take.
  EXPECT_LE(markedDown - killed, 5s);
  EXPECT_TRUE(BackendIs(victim, "DOWN"));
  int failed = 0;
  int closed = 0;
  int afterDown = 0;
  for (const Sent& s : sent) {
    if (s.response.status == 200) {
      afterDown += s.sent > markedDown ? 1 : 0;
      continue;
    }
    ++failed;
    EXPECT_LT(s.sent, markedDown) << "a request sent once the instance was out failed";
    if (s.response.status == 0) {
      // HAProxy answers a request that was not the first on its client connection as the server
      // did: it closes the connection, at once.
      ++closed;
      EXPECT_LT(s.answered - s.sent, 4s) << s.response.body;
      continue;
    }
    EXPECT_TRUE(s.response.status == 502 || s.response.status == 503)
        << s.response.status << s.response.body;
    EXPECT_EQ(s.response.body, kUnavailable);
    EXPECT_EQ(s.response.Header("Retry-After"), "1");
  }
  std::cout << sent.size() << " bookings, " << failed << " lost with the instance (" << closed
            << " of them closed without an answer), marked down after "
            << std::chrono::duration<double>(markedDown - killed).count() << " s\n";
  // At most the one request each client had in flight on it.
  EXPECT_LE(failed, kClients);
  EXPECT_GT(afterDown, 0);
  ExpectStoredAndBalanced(sent, flight, kSeats);
}

// The PID `status` reports for instance I; empty when it is not running.
std::string InstancePid(int instance) {
  const std::string status = Ctl("status");
  const std::string line = fmt::format("instance {} ", instance);
  const auto at = status.find(line);
  if (at == std::string::npos) return {};
  const auto end = status.find('\n', at);
  const std::string text = status.substr(at, end - at);
  const auto pid = text.find("running (pid ");
  if (pid == std::string::npos) return {};
  const auto from = pid + std::string_view("running (pid ").size();
  return text.substr(from, text.find(')', from) - from);
}

TEST_F(ClusterTest, AKilledInstanceIsStartedAgainByItsSupervisor) {
  const std::string before = InstancePid(1);
  ASSERT_FALSE(before.empty()) << Ctl("status");
  Ctl("kill instance 1");
  const auto address = itest::Cluster().instanceAddresses.front();
  const auto readyAgain = [&] {
    const std::string now = InstancePid(1);
    if (now.empty() || now == before) return false;
    try {
      return Http(address, itest::kServicePort, 2s).Request("GET", "/readyz").status == 200;
    } catch (const std::exception&) {
      return false;
    }
  };
  const auto deadline = Clock::now() + 30s;
  while (!readyAgain() && Clock::now() < deadline) std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(readyAgain()) << Ctl("status");
  for (const auto until = Clock::now() + 10s; !BackendIs("i1", "UP") && Clock::now() < until;)
    std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(BackendIs("i1", "UP")) << Ctl("backends");
}

// What the clients of GrowingShrinkingAndDeployingUnderLoad saw.
struct Tally {
  std::atomic<int> ok{0};
  std::atomic<int> failed{0};
  std::atomic<int> cut{0};  // connections that ended or were closed by the other side
  std::mutex mutex;
  std::vector<std::string> failures;  // the first few, for the message
  std::vector<std::string> bookings;  // ids answered 200

  void Fail(const std::string& what) {
    ++failed;
    const std::lock_guard lock(mutex);
    if (failures.size() < 10) failures.push_back(what);
  }
};

TEST_F(ClusterTest, GrowingShrinkingAndDeployingUnderLoadFailsNoRequestAndCutsNoConnection) {
  constexpr int kSeats = 10000000;
  constexpr int kClients = 8;
  const std::string flight = NewFlight(kSeats);
  const itest::Headers auth = NewBearer("scaling@example.com");
  const std::string booking = R"({"flight_id":)" + flight + "}";
  std::atomic<bool> stop{false};
  const auto deadline = Clock::now() + 240s;
  Tally tally;

  // Each client on one keep-alive connection: a lookup, then a booking, over and over.
  const auto client = [&] {
    auto http = std::make_unique<Http>(itest::kServicePort, 10s);
    for (int n = 0; n < 1000000 && !stop && Clock::now() < deadline; ++n) {
      const bool book = n % 2 == 1;
      try {
        const Response r = book ? http->Request("POST", "/bookings/", booking, auth)
                                : http->Request("GET", "/flights/" + flight);
        if (r.status != 200) tally.Fail(fmt::format("{} {}", r.status, r.body));
        if (r.status == 200) ++tally.ok;
        if (r.status == 200 && book) {
          const std::lock_guard lock(tally.mutex);
          tally.bookings.push_back(itest::IdOf(r));
        }
        if (r.Header("Connection") != "close") continue;
        ++tally.cut;
      } catch (const std::exception& error) {
        ++tally.cut;
        tally.Fail(error.what());
      }
      http = std::make_unique<Http>(itest::kServicePort, 10s);
    }
  };

  // A new release: the same build at another path, which each instance then runs from.
  const std::string release = std::string(SERVICE_BINARY) + ".release";
  std::filesystem::copy_file(SERVICE_BINARY, release,
                             std::filesystem::copy_options::overwrite_existing);

  // Each step under load, and how many instances HAProxy has up after it.
  const std::vector<std::pair<std::string, int>> steps = {
      {"up 1", 1}, {"up 2", 2}, {"up 4", 4}, {"up 2", 2}, {"deploy " + release, 2}};
  std::vector<int> answeredDuring;
  std::thread driver([&] {
    for (const auto& [command, up] : steps) {
      const int before = tally.ok;
      std::this_thread::sleep_for(1s);
      Ctl(command);
      EXPECT_EQ(ServersIn("instances", "UP").first, up) << command << ":\n" << Ctl("backends");
      answeredDuring.push_back(tally.ok - before);
    }
    std::this_thread::sleep_for(1s);
    stop = true;
  });
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) clients.emplace_back(client);
  for (auto& thread : clients) thread.join();
  driver.join();

  std::cout << fmt::format("{} answered 200, {} failed, {} connections cut; per step: {}\n",
                           tally.ok.load(), tally.failed.load(), tally.cut.load(),
                           fmt::join(answeredDuring, ", "));
  EXPECT_EQ(tally.failed, 0) << fmt::format("{}", fmt::join(tally.failures, "\n"));
  EXPECT_EQ(tally.cut, 0);
  ASSERT_EQ(answeredDuring.size(), steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i)
    EXPECT_GT(answeredDuring[i], 0) << "nothing answered during " << steps[i].first;
  // Every booking answered 200 is stored, and the seats add up.
  if (!tally.bookings.empty()) {
    EXPECT_EQ(Scalar(fmt::format("SELECT count(*) FROM bookings WHERE id IN ({})",
                                 fmt::join(tally.bookings, ","))),
              std::to_string(tally.bookings.size()));
  }
  const int left = std::stoi(Scalar("SELECT seats_available FROM flights WHERE id = " + flight));
  EXPECT_EQ(static_cast<std::size_t>(kSeats - left), tally.bookings.size());
  for (int instance : {1, 2}) {
    const std::string pid = InstancePid(instance);
    ASSERT_FALSE(pid.empty()) << Ctl("status");
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + pid + "/exe").string(), release);
  }
}

TEST_F(ClusterTest, CatalogueReadsGoOnWithoutTheStandbyAndGoBackToIt) {
  const std::string flight = NewFlight(5);
  const auto readsFrom = [] {
    const auto readyz = itest::Json(Http().Request("GET", "/readyz").body);
    return readyz.IsObject() && readyz.HasMember("reads") && readyz["reads"].IsString()
               ? std::string(readyz["reads"].GetString())
               : std::string();
  };
  const auto expectReads = [&](int rounds) {
    Http http;
    for (int i = 0; i < rounds; ++i) {
      const Response list = http.Request("GET", "/flights/");
      EXPECT_EQ(list.status, 200) << list.body;
      const Response one = http.Request("GET", "/flights/" + flight);
      EXPECT_EQ(one.status, 200) << one.body;
      EXPECT_EQ(itest::IdOf(one), flight);
    }
  };
  expectReads(20);
  // Every node but the leader takes reads.
  const auto [standbys, nodes] = ServersIn("standby", "UP");
  EXPECT_EQ(standbys, nodes - 1) << Ctl("backends");

  Ctl("stop standby");
  const auto noStandby = [] {
    const auto [down, all] = ServersIn("standby", "DOWN");
    return down == all;
  };
  for (const auto deadline = Clock::now() + 10s; !noStandby() && Clock::now() < deadline;) {
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(noStandby()) << Ctl("backends");
  expectReads(50);
  const std::string withoutStandby = readsFrom();

  Ctl("start standby");
  Ctl("await");
  std::string withStandby = readsFrom();
  // Once the service reports where its reads go, it takes the standby back within its checks.
  for (const auto deadline = Clock::now() + 15s;
       !withStandby.empty() && withStandby != "standby" && Clock::now() < deadline;) {
    std::this_thread::sleep_for(200ms);
    withStandby = readsFrom();
  }
  expectReads(20);
  if (withoutStandby.empty() && withStandby.empty()) {
    std::cout << "NOTE: /readyz has no \"reads\" member: where reads go was not checked\n";
  } else {
    EXPECT_EQ(withoutStandby, "primary");
    EXPECT_EQ(withStandby, "standby");
  }
}

TEST_F(ClusterTest, TheLeaderKilledUnderLoadFailsOverWithoutLosingABooking) {
  constexpr int kSeats = 100000;
  const std::string flight = NewFlight(kSeats);
  std::atomic<bool> stop{false};
  Clock::time_point killed;
  // The leader goes 2 s into the load; once bookings succeed again, 3 s more; 60 s at most.
  std::thread killer([&] {
    std::this_thread::sleep_for(2s);
    Ctl("kill leader");
    killed = Clock::now();
    const Clock::rep after = killed.time_since_epoch().count();
    const auto deadline = Clock::now() + 55s;
    while (lastOk_ <= after && Clock::now() < deadline) std::this_thread::sleep_for(100ms);
    std::this_thread::sleep_for(3s);
    stop = true;
  });
  const std::vector<Sent> sent = Book(flight, 8, 100000, 60s, stop, 20s);
  killer.join();
  ASSERT_FALSE(sent.empty());

  // The longest stretch without a 200 answer across the kill.
  Clock::time_point lastBefore = killed;
  Clock::time_point firstAfter{};
  int ok = 0;
  int unavailable = 0;
  int unknown = 0;
  for (const Sent& s : sent) {
    const Response& r = s.response;
    EXPECT_NE(r.status, 0) << "no answer within 20s: " << r.body;
    EXPECT_LE(s.answered - s.sent, 20s);
    if (r.status == 200) {
      ++ok;
      if (s.answered <= killed) lastBefore = s.answered;
      if (s.answered > killed && firstAfter == Clock::time_point{}) firstAfter = s.answered;
    } else if (r.status == 503) {
      ++unavailable;
      EXPECT_EQ(r.body, kUnavailable);
      EXPECT_EQ(r.Header("Retry-After"), "1");
    } else {
      ++unknown;
      EXPECT_EQ(r.status, 500) << r.body;
    }
  }
  ASSERT_NE(firstAfter, Clock::time_point{}) << "no booking succeeded after the leader was killed";
  const double gap = std::chrono::duration<double>(firstAfter - lastBefore).count();
  std::cout << fmt::format(
      "failover gap: {:.1f} s ({} bookings: {} answered 200, {} 503, {} 500)\n", gap, sent.size(),
      ok, unavailable, unknown);
  EXPECT_GT(ok, 0);
  EXPECT_EQ(sent.back().response.status, 200) << sent.back().response.body;
  ExpectStoredAndBalanced(sent, flight, kSeats);
  EXPECT_NE(Ctl("status").find("primary"), std::string::npos);
}

}  // namespace
