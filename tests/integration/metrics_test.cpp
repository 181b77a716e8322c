// GET /metrics: counters that move with requests and statements, in a text
// that Prometheus's own checker accepts.

#include <fmt/format.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "api.hpp"
#include "metric_value.hpp"

namespace {

using itest::MetricValue;
using itest::Response;

// The doubled braces are fmt's escape for single ones, so ("GET", "/", 200) gives
// http_requests_total{method="GET",route="/",status="200"}. MetricValue matches the series as
// plain text, so the labels must stand in the same order as in the exposition.
std::string Requests(std::string_view method, std::string_view route, int status) {
  return fmt::format(R"(http_requests_total{{method="{}",route="{}",status="{}"}})", method, route,
                     status);
}

class MetricsTest : public itest::ApiTest {
 protected:
  // Uses EXPECT, as ASSERT cannot return from a function that yields a value; after a failed check
  // the body is still returned and the caller goes on with it.
  std::string Scrape() {
    const Response response = http.Request("GET", "/metrics");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.Header("Content-Type"), "text/plain; version=0.0.4");
    return response.body;
  }
};

TEST_F(MetricsTest, RequestCountersMoveByRouteAndStatus) {
  const std::string flight = NewFlight(3);
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    std::string series;
  };
  // The route label is the pattern, not the path asked for: an existing flight and a missing one
  // share "/flights/:id" and differ in status alone. Paths and methods the service does not know
  // fall under fixed labels, so clients cannot create new series at will.
  const std::vector<Case> cases = {
      {"known route", "GET", "/flights/" + flight, Requests("GET", "/flights/:id", 200)},
      {"404 of a route", "GET", "/flights/999999", Requests("GET", "/flights/:id", 404)},
      {"unmatched path", "GET", "/no/such/route/1", Requests("GET", "unmatched", 404)},
      {"unknown method", "BREW", "/", Requests("OTHER", "unmatched", 404)},
      {"redirect", "GET", "/flights", Requests("GET", "redirect", 301)},
      {"health", "GET", "/", Requests("GET", "/", 200)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A series that has not been written yet reads as 0, so a case whose first request comes here
    // is expected to go from 0 to 3.
    const double before = MetricValue(Scrape(), c.series);
    for (int i = 0; i < 3; ++i) http.Request(c.method, c.target);
    EXPECT_EQ(MetricValue(Scrape(), c.series), before + 3);
  }
  const std::string text = Scrape();
  EXPECT_EQ(text.find("route=\"/flights/" + flight), std::string::npos) << "raw path as a label";
  EXPECT_EQ(text.find("/no/such/route"), std::string::npos) << "raw path as a label";
  // The duration series has no status label, so the "known route" and "404 of a route" cases both
  // land in it: 3 + 3 = 6. It is a lower bound, since further lookups would add to the count.
  EXPECT_GE(MetricValue(
                text, R"(http_request_duration_seconds_count{method="GET",route="/flights/:id"})"),
            6);
}

TEST_F(MetricsTest, FailedStatementsAnswer500AndAreCounted) {
  const std::string errors = R"(db_statements_total{kind="select",outcome="error"})";
  const std::string notFound = R"(db_statements_total{kind="select",outcome="not_found"})";
  const std::string server = Requests("GET", "/transactions/", 500);
  const std::string before = Scrape();

  // With the table away the listing's SELECT fails in the database. The name is put back before
  // any check runs, so a failed check cannot leave the table missing for later tests.
  database->Exec("ALTER TABLE transactions RENAME TO transactions_away");
  const Response failed = http.Request("GET", "/transactions/");
  database->Exec("ALTER TABLE transactions_away RENAME TO transactions");
  http.Request("GET", "/flights/999998");

  EXPECT_EQ(failed.status, 500);
  const std::string after = Scrape();
  EXPECT_EQ(MetricValue(after, server), MetricValue(before, server) + 1);
  // Statement counters are labelled by kind and outcome without a route, so the rise is checked as
  // at least one, while the request series above must rise by exactly one.
  EXPECT_GE(MetricValue(after, errors), MetricValue(before, errors) + 1);
  EXPECT_GE(MetricValue(after, notFound), MetricValue(before, notFound) + 1);
}

// Also when the booking keeps an Idempotency-Key: the key's claim is then the one insert, and
// the booking goes in with the key's answer.
TEST_F(MetricsTest, ABookingCountsAsTheInsertItIs) {
  const Account user = NewAccount("counted@example.com");
  const std::string flight = NewFlight(3);
  const std::string inserts = R"(db_statements_total{kind="insert",outcome="ok"})";
  const std::string others = R"(db_statements_total{kind="other",outcome="ok"})";
  // The first pass sends no key and the second sends one; key.size(), 0 or 1, tells in a failure
  // message which pass it was.
  for (const itest::Headers& key :
       {itest::Headers{}, itest::Headers{{"Idempotency-Key", "counted-1"}}}) {
    itest::Headers headers = user.auth;
    headers.insert(headers.end(), key.begin(), key.end());
    const std::string before = Scrape();
    const Response booked =
        http.Request("POST", "/bookings/", R"({"flight_id":)" + flight + "}", headers);
    ASSERT_EQ(booked.status, 200) << booked.body;
    const std::string after = Scrape();
    EXPECT_EQ(MetricValue(after, inserts), MetricValue(before, inserts) + 1) << key.size();
    // An unchanged count here shows that the booking did not also add statements of the kind
    // "other".
    EXPECT_EQ(MetricValue(after, others), MetricValue(before, others)) << key.size();
  }
}

TEST_F(MetricsTest, GaugesAndProcessFiguresArePresent) {
  NewFlight(1);                       // a write: its pooled connection rests idle after it
  http.Request("GET", "/flights/1");  // a read: the loop's reader stays open, in use
  const std::string text = Scrape();
  for (const std::string series : {"db_pool_connections_in_use", "db_pool_connections_idle",
                                   "db_pool_waiting_callers", "bcrypt_jobs_pending"}) {
    // The newline before and the space after pin the whole name at the start of a line, so HELP
    // and TYPE lines do not match. Presence is checked this way because MetricValue gives 0 for an
    // absent series too.
    EXPECT_NE(text.find("\n" + series + " "), std::string::npos) << series;
  }
  EXPECT_GE(MetricValue(text, "db_pool_connections_idle"), 1);
  EXPECT_GE(MetricValue(text, "db_pool_connections_in_use"), 1);
  // These bounds are loose and only catch figures of the wrong scale: 1.6e9 seconds of Unix time
  // falls in September 2020, so a start time counted from boot would fail.
  EXPECT_GT(MetricValue(text, "process_cpu_seconds_total"), 0);
  EXPECT_GT(MetricValue(text, "process_resident_memory_bytes"), 1e6);
  EXPECT_GT(MetricValue(text, "process_open_fds"), 3);
  EXPECT_GT(MetricValue(text, "process_start_time_seconds"), 1.6e9);
}

TEST_F(MetricsTest, PromtoolAcceptsTheExposition) {
  http.Request("GET", "/flights/1");
  http.Request("GET", "/nowhere");
  // A name of its own: other test runs may share the machine's /tmp.
  char path[] = "/tmp/metrics-test.XXXXXX";
  // mkstemp writes the chosen name over the X's, which is why path is a writable array and not a
  // pointer to a literal.
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before promtool opens it.
  std::ofstream(path) << Scrape();
  const std::string command = std::string("promtool check metrics < '") + path + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char chunk[512];
  while (const std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, n);
  // The output is read to its end first, so promtool cannot block on a full pipe. A status of 0
  // means that it ran and exited with 0.
  EXPECT_EQ(::pclose(pipe), 0) << output;
  std::remove(path);
  // Standard error was joined to the pipe, so any remark promtool prints fails the test, even with
  // an exit status of 0.
  EXPECT_EQ(output, "");
}

}  // namespace
