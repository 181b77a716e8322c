// Liveness, readiness, request ids and where the operational routes sit.

#include <signal.h>

#include <fmt/format.h>

#include <cstdlib>
#include <future>
#include <regex>
#include <thread>

#include "api.hpp"

namespace {

using namespace std::chrono_literals;
using itest::Response;

// Both bodies are compared with the answers as whole strings, so a change in key order or spacing
// fails the tests too.
constexpr std::string_view kReady = R"({"status":"ready"})";
constexpr std::string_view kUnreachable =
    R"({"error":"database unreachable","status":"unavailable"})";

// Runs the program named by TEST_PG_CTL with the given action. A failed ASSERT leaves only this
// function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to end the test as well.
void ControlCluster(const char* action) {
  const char* control = std::getenv("TEST_PG_CTL");
  ASSERT_NE(control, nullptr) << "TEST_PG_CTL is not set: run through scripts/test.sh";
  ASSERT_EQ(std::system(fmt::format("'{}' {} >/dev/null", control, action).c_str()), 0);
}

// Adds nothing to the base fixture; it gives these tests a suite name of their own.
class OpsTest : public itest::ApiTest {};

TEST_F(OpsTest, LivenessAnswersOkWithoutTheDatabase) {
  const Response response = http.Request("GET", "/healthz");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, R"({"status":"ok"})");
  EXPECT_EQ(response.Header("Content-Type"), "application/json; charset=utf-8");
}

TEST_F(OpsTest, ReadinessFollowsTheDatabase) {
  EXPECT_EQ(http.Request("GET", "/readyz").body, kReady);

  ASSERT_NO_FATAL_FAILURE(ControlCluster("stop"));
  // Both answers are taken during the outage but judged only after the restart, which keeps the
  // cluster down for just two requests.
  const Response down = http.Request("GET", "/readyz");
  const Response alive = http.Request("GET", "/healthz");
  ASSERT_NO_FATAL_FAILURE(ControlCluster("start"));

  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(down.body, kUnreachable);
  EXPECT_EQ(alive.status, 200) << "liveness must not depend on the database";
  // The pool replaces the connections the restart broke.
  Response up;
  // Tries at most 50 times, 100 ms apart, so about five seconds of waiting, and stops at the first
  // 200.
  for (int attempt = 0; attempt < 50 && up.status != 200; ++attempt) {
    std::this_thread::sleep_for(100ms);
    up = http.Request("GET", "/readyz");
  }
  EXPECT_EQ(up.status, 200);
  EXPECT_EQ(up.body, kReady);
}

TEST_F(OpsTest, RequestIdIsEchoedWhenUsableAndMadeOtherwise) {
  const std::regex fresh("[0-9a-f]{32}");
  struct Case {
    std::string name;
    std::string target;
    // With nullopt the header is not sent at all.
    std::optional<std::string> sent;
    bool echoed;
  };
  // The lengths sit on either side of the limit: 128 characters come back unchanged, 129 are
  // replaced.
  const std::vector<Case> cases = {
      {"uuid", "/", "0b6f2c9e-8a41-4d2b-9c3e-1f5a7d9b2e44", true},
      {"visible punctuation", "/healthz", "a!~{}\"x", true},
      {"128 characters", "/", std::string(128, 'r'), true},
      {"on a 404", "/no/such/route", "trace-404", true},
      {"on a redirect", "/flights", "trace-301", true},
      {"absent", "/", std::nullopt, false},
      {"129 characters", "/", std::string(129, 'r'), false},
      {"inner space", "/", "two words", false},
      {"non-ASCII", "/", "caf\xc3\xa9", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    itest::Headers headers;
    if (c.sent) headers.emplace_back("X-Request-ID", *c.sent);
    const Response response = http.Request("GET", c.target, {}, headers);
    const std::string id = response.Header("X-Request-ID");
    if (c.echoed) {
      EXPECT_EQ(id, *c.sent);
    } else {
      // The match covers the whole id, so a rejected value sent back would fail: 129 times 'r' has
      // neither the length nor the digits.
      EXPECT_TRUE(std::regex_match(id, fresh)) << id;
    }
  }
  // A constant id of 32 hex digits would pass the cases above; two requests without the header
  // must differ.
  EXPECT_NE(http.Request("GET", "/").Header("X-Request-ID"),
            http.Request("GET", "/").Header("X-Request-ID"));
}

// Starts its own service, since the test ends it.
TEST(OpsShutdown, ReadinessAnswers503OnceShutdownBegins) {
  const itest::Database database;
  itest::Service service(itest::ServiceOptions{.dotenv = itest::ServiceSettings(database)});
  itest::Http http;
  ASSERT_EQ(http.Request("GET", "/readyz").status, 200);

  // A request under way when SIGTERM arrives is still answered.
  http.SendRaw("GET /readyz HTTP/1.1\r\nHost: localhost\r\n");
  std::this_thread::sleep_for(300ms);  // let the service start reading it
  // Stop() runs on another thread because this one must still finish the request. The future is
  // declared after the service, so even on an early return its destructor waits for Stop() before
  // the service is destroyed.
  auto stopping = std::async(std::launch::async, [&] { return service.Stop(); });
  std::this_thread::sleep_for(300ms);  // let the shutdown reach the event loops
  // This blank line ends the headers. Until it arrives the request is incomplete, so the answer is
  // made after shutdown has begun.
  http.SendRaw("\r\n");
  const std::optional<Response> response = http.ReadResponse();

  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 503);
  EXPECT_EQ(response->body, R"({"error":"shutting down","status":"unavailable"})");
  EXPECT_EQ(stopping.get(), 0);
}

TEST(OpsStartup, OperationalRoutesAreNoticedAfterTheApiRoutes) {
  const itest::Database database;
  itest::Service service(itest::ServiceOptions{.dotenv = itest::ServiceSettings(database)});
  // An answer shows the loops run; the signal handler is set up right after them.
  itest::Http http;
  ASSERT_EQ(http.Request("GET", "/healthz").status, 200);
  // The output is read after the service has stopped, so that it is complete.
  ASSERT_EQ(service.Stop(), 0);
  std::vector<std::string> routes;
  // Captures the method and the path; what follows the arrow is not compared.
  const std::regex notice(R"(\[HTTP-debug\] (\S+) +(\S+) +--> .+)");
  for (const std::string& line : itest::Lines(service.Stdout())) {
    std::smatch match;
    if (std::regex_match(line, match, notice))
      routes.push_back(match[1].str() + " " + match[2].str());
  }
  const std::vector<std::string> expected = {
      "GET /",
      "POST /auth/signup",
      "POST /auth/login",
      "GET /flights/",
      "POST /flights/",
      "GET /flights/:id",
      "PUT /flights/:id",
      "DELETE /flights/:id",
      "POST /bookings/",
      "GET /bookings/",
      "GET /bookings/:id",
      "DELETE /bookings/:id",
      "GET /bookings/:id/events",
      "POST /passengers/",
      "GET /passengers/",
      "POST /transactions/",
      "GET /transactions/",
      "GET /healthz",
      "GET /readyz",
      "GET /metrics",
      "GET /openapi.json",
      "GET /docs",
  };
  // Compares order as well as content: an added, missing, repeated or moved route fails, so a new
  // route needs its entry at the right place above.
  EXPECT_EQ(routes, expected);
}

}  // namespace
