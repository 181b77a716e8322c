/*
 * Runs the service as a process of its own and judges it from outside: by its output streams, exit
 * status, HTTP answers and, in the last test, its database sessions. Settings reach it through a
 * .env file and through the environment, and the tables of cases lay small changes over a base of
 * settings. Log text is mostly checked with regular expressions that must match a whole line,
 * either in a given order or anywhere in a stream. The services listen on one fixed port, so each
 * must be gone before the next starts; the loops ensure this by declaring the service inside the
 * body.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <regex>
#include <string>
#include <thread>

#include "harness.hpp"

namespace {

using itest::Vars;
using namespace std::chrono_literals;

// Checks the shape only, digits and separators, so a month of 99 would match too. The failure
// patterns below start with it because a pattern has to cover the whole line.
const std::string kTimestamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2})";
// Holds no character that is special in a regex, so it serves both as a line pattern and as plain
// text for find. Adding a bracket or a dot would make those two uses differ.
const std::string kConnected = "\u2705 Database connected successfully!";
// The counts are left open, and "loops?" and "threads?" also accept a count of one. "connections"
// can stay plural, since a DB_POOL_SIZE below 2 is refused.
const std::string kServing =
    R"(Serving with \d+ event loops?, \d+ hashing threads? and at most \d+ database connections)";
// The brackets are escaped because a bare [HTTP-debug] would be a character class that matches a
// single character.
const std::string kListening = R"(\[HTTP-debug\] Listening and serving HTTP on :8080)";

// What a debug start prints, one pattern per line, in this order.
const std::vector<std::string> kDebugStartup = {
    R"(\[HTTP-debug\] \[WARNING\] .+)",
    R"(\[HTTP-debug\] \[WARNING\] .+)",
    kConnected,
    R"(\[HTTP-debug\] GET    / +--> .+ \(3 handlers\))",
    kServing,
    R"(\[HTTP-debug\] \[WARNING\] You trusted all proxies.*)",
    kListening,
};

// Each pattern must match a whole line that comes after the line the previous one matched.
void ExpectLinesInOrder(const std::string& text, const std::vector<std::string>& patterns) {
  // Kept in a local for the whole function, because next is an iterator into it.
  const std::vector<std::string> lines = itest::Lines(text);
  auto next = lines.begin();
  for (const std::string& pattern : patterns) {
    const std::regex expression(pattern);
    // The search goes on from next, so unrelated lines between two matches are skipped, but a line
    // that comes too early is not found.
    next = std::find_if(next, lines.end(), [&](const std::string& line) {
      return std::regex_match(line, expression);
    });
    // The assertion returns from this helper only, not from the calling test, and it keeps the
    // increment below from running on the end iterator.
    ASSERT_NE(next, lines.end()) << "no line matching " << pattern << " in its place in:\n" << text;
    // Steps past the matched line so that it can't count twice: kDebugStartup opens with the same
    // warning pattern two times and therefore needs two warning lines.
    ++next;
  }
}

// The pattern has to match a complete line, which is why callers end open-ended patterns in ".+".
// Unlike ExpectLinesInOrder, it says nothing about where the line stands.
bool HasLineMatching(const std::string& text, const std::string& pattern) {
  const std::regex expression(pattern);
  const auto lines = itest::Lines(text);
  return std::ranges::any_of(
      lines, [&](const std::string& line) { return std::regex_match(line, expression); });
}

// Takes base by value, so the caller's settings stay as they were for the next case. A change can
// add or replace a name but not remove one: an empty value leaves the name present and empty,
// which is not the same as absent.
Vars Merged(Vars base, const Vars& changes) {
  for (const auto& [name, value] : changes) base[name] = value;
  return base;
}

// One start that must succeed. dotenvChanges are laid over the working settings in .env, while
// environment is passed as it stands; verbose tells whether the full debug output is expected or
// none of its tagged lines.
struct StartCase {
  std::string name;
  Vars dotenvChanges;
  Vars environment;
  std::vector<std::string> settingsInEnvironment;  // also given, correctly, in the environment
  bool verbose;
};

TEST(Startup, StartsConnectsServesAndExitsZeroOnSigterm) {
  const itest::Database database;
  const Vars settings = itest::ServiceSettings(database);
  // Some cases prove a rule by what would happen otherwise. With "release" obeyed from .env the
  // debug lines would be missing, yet verbose is true; and with the wrong DB_NAME and DB_PASSWORD
  // in .env, the service can connect only if the environment's values win.
  const std::vector<StartCase> cases = {
      {"mode unset", {}, {}, {}, true},
      {"empty mode is debug", {}, {{"SERVICE_MODE", ""}}, {}, true},
      {"release", {}, {{"SERVICE_MODE", "release"}}, {}, false},
      {"prepared statements off", {{"DB_PREPARED_STATEMENTS", "Off"}}, {}, {}, true},
      {"test", {}, {{"SERVICE_MODE", "test"}}, {}, false},
      {"SERVICE_MODE in .env is not the mode", {{"SERVICE_MODE", "release"}}, {}, {}, true},
      {"environment wins over .env",
       {{"DB_NAME", "no_such_database"}, {"DB_PASSWORD", "wrong password"}},
       {},
       {"DB_NAME", "DB_PASSWORD"},
       true},
  };
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.name);
    Vars environment = c.environment;
    // at() throws for a name that settings lacks, so a misspelt entry fails the test instead of
    // passing an empty value.
    for (const std::string& name : c.settingsInEnvironment) environment[name] = settings.at(name);
    itest::Service service(
        {.dotenv = Merged(settings, c.dotenvChanges), .environment = environment});
    ASSERT_TRUE(service.Running()) << service.Stderr();

    // Taken before the first request, so it holds startup output only.
    const std::string startup = service.Stdout();
    if (c.verbose) {
      ExpectLinesInOrder(startup, kDebugStartup);
    } else {
      // Outside debug mode the tagged lines must be gone, but the connection and serving lines are
      // still printed.
      EXPECT_EQ(startup.find("[HTTP-debug]"), std::string::npos) << startup;
      EXPECT_TRUE(HasLineMatching(startup, kConnected)) << startup;
      EXPECT_TRUE(HasLineMatching(startup, kServing)) << startup;
    }
    EXPECT_EQ(itest::Http().Request("GET", "/").status, 200);
    // The log line may reach the output after the client has its answer, so wait for the quoted
    // target before parsing the logs.
    EXPECT_TRUE(service.WaitForStdout("\"/\""));
    const auto logs = itest::RequestLogs(service.Stdout());
    ASSERT_EQ(logs.size(), 1U) << service.Stdout();
    EXPECT_EQ(logs[0].status, 200);
    EXPECT_EQ(logs[0].target, "/");

    // The exit status is checked before stderr is read, so a complaint made during shutdown is
    // caught as well.
    EXPECT_EQ(service.Stop(), 0);
    EXPECT_EQ(service.Stderr(), "");
  }
}

// One start that must fail. The defaults describe an unchanged .env, an empty environment and exit
// status 1, so a case names only what differs. stderrLines are patterns for whole lines; the other
// text lists are plain substrings.
struct FailureCase {
  std::string name;
  bool writeDotenv = true;
  Vars dotenvChanges = {};
  Vars environment = {};
  std::optional<int> exitStatus = 1;  // nullopt: any failure status
  std::vector<std::string> stderrLines = {};
  std::vector<std::string> stderrContains = {};
  std::vector<std::string> stdoutContains = {};
  std::vector<std::string> inNeitherStream = {};
};

TEST(Startup, RefusesToStartWithBadSettings) {
  // Settings point at a listener that never answers: a start that gets as far
  // as connecting would hang there instead of failing.
  const itest::TcpListener database;
  // Distinctive enough that finding it in either stream can only mean that the service printed it;
  // this is checked after each case.
  const std::string password = "pw-that-must-stay-secret-51c3";
  const Vars settings = {
      {"DB_HOST", "127.0.0.1"}, {"DB_PORT", std::to_string(database.Port())},
      {"DB_USER", "flights"},   {"DB_PASSWORD", password},
      {"DB_NAME", "flights"},   {"JWT_SECRET", "some-secret"},
  };
  const std::string connectFailure = kTimestamp + " Failed to connect to database:.+";
  const std::string jwtFailure = kTimestamp + " .*JWT_SECRET.*";
  // Limits are probed just outside their range: HOLD_SECONDS allows 1 to 86400, so 0 and 86401 are
  // tried, and REQUEST_BODY_MEMORY_MB gets 1048577, one past its largest value. The unreachable
  // database and the empty DB_PORT do get as far as connecting, but to a port other than the
  // listener's.
  const std::vector<FailureCase> cases = {
      {.name = "no .env, all settings in the environment",
       .writeDotenv = false,
       .environment = settings,
       .stderrLines = {kTimestamp + " Error loading \\.env file"}},
      {.name = "unknown mode",
       .environment = {{"SERVICE_MODE", "Release"}},
       .exitStatus = std::nullopt,
       .stderrContains = {"\"Release\"", "\"debug\"", "\"release\"", "\"test\""},
       .inNeitherStream = {"[HTTP-debug]"}},
      {.name = "empty JWT_SECRET",
       .dotenvChanges = {{"JWT_SECRET", ""}},
       .stderrLines = {jwtFailure}},
      {.name = "JWT_SECRET set empty in the environment",
       .environment = {{"JWT_SECRET", ""}},
       .stderrLines = {jwtFailure}},
      {.name = "database unreachable",
       .dotenvChanges = {{"DB_PORT", std::to_string(itest::ClosedPort())}},
       .stderrLines = {connectFailure},
       .stdoutContains = {"failed to initialize database, got error"}},
      {.name = "DB_PREPARED_STATEMENTS neither on nor off",
       .dotenvChanges = {{"DB_PREPARED_STATEMENTS", "sometimes"}},
       .stderrLines = {kTimestamp + " DB_PREPARED_STATEMENTS must be one of true, false, .+"}},
      {.name = "TRUSTED_PROXIES with an entry that is no address",
       .dotenvChanges = {{"TRUSTED_PROXIES", "127.0.0.1, proxy.internal"}},
       .stderrLines = {kTimestamp + " TRUSTED_PROXIES has an entry .+: \"proxy.internal\""}},
      {.name = "ADMIN_EMAILS with an empty entry",
       .dotenvChanges = {{"ADMIN_EMAILS", "ops@example.test, ,other@example.test"}},
       .stderrLines = {kTimestamp + " ADMIN_EMAILS has an empty entry: .+"}},
      {.name = "ADMIN_EMAILS ending in a comma",
       .dotenvChanges = {{"ADMIN_EMAILS", "ops@example.test,"}},
       .stderrLines = {kTimestamp + " ADMIN_EMAILS has an empty entry: .+"}},
      {.name = "PRIVATE_RECORDS neither on nor off",
       .dotenvChanges = {{"PRIVATE_RECORDS", "owners"}},
       .stderrLines = {kTimestamp + " PRIVATE_RECORDS must be one of true, false, .+"}},
      {.name = "a send time-out of no time",
       .dotenvChanges = {{"HTTP_SEND_TIMEOUT_MS", "0"}},
       .stderrLines = {kTimestamp +
                       " HTTP_SEND_TIMEOUT_MS must be a whole number of milliseconds from 1 .+"}},
      {.name = "a limit that is no whole number",
       .dotenvChanges = {{"AUTH_RATE_BURST", "-1"}},
       .stderrLines = {kTimestamp + " AUTH_RATE_BURST must be a whole number from 0 \\(off\\) .+"}},
      {.name = "no memory at all for request bodies",
       .dotenvChanges = {{"REQUEST_BODY_MEMORY_MB", "0"}},
       .stderrLines = {kTimestamp + " REQUEST_BODY_MEMORY_MB must be a whole number of megabytes "
                                    "from 1 to 1048576"}},
      {.name = "request body memory with a unit",
       .dotenvChanges = {{"REQUEST_BODY_MEMORY_MB", "256MB"}},
       .stderrLines = {kTimestamp + " REQUEST_BODY_MEMORY_MB must be a whole number .+"}},
      {.name = "request body memory past a terabyte",
       .dotenvChanges = {{"REQUEST_BODY_MEMORY_MB", "1048577"}},
       .stderrLines = {kTimestamp + " REQUEST_BODY_MEMORY_MB must be a whole number .+"}},
      {.name = "a hold of no time",
       .dotenvChanges = {{"HOLD_SECONDS", "0"}},
       .stderrLines = {kTimestamp + " HOLD_SECONDS must be a whole number of seconds from 1 to "
                                    "86400"}},
      {.name = "a hold past a day",
       .dotenvChanges = {{"HOLD_SECONDS", "86401"}},
       .stderrLines = {kTimestamp + " HOLD_SECONDS must be a whole number of seconds .+"}},
      {.name = "a hold of minutes",
       .dotenvChanges = {{"HOLD_SECONDS", "15m"}},
       .stderrLines = {kTimestamp + " HOLD_SECONDS must be a whole number of seconds .+"}},
      {.name = "no holds at all",
       .dotenvChanges = {{"HOLDS_PER_USER", "0"}},
       .stderrLines = {kTimestamp + " HOLDS_PER_USER must be a whole number from 1 to 1000"}},
      {.name = "holds past a thousand",
       .dotenvChanges = {{"HOLDS_PER_USER", "1001"}},
       .stderrLines = {kTimestamp + " HOLDS_PER_USER must be a whole number from 1 to 1000"}},
      {.name = "holds per user that is no whole number",
       .dotenvChanges = {{"HOLDS_PER_USER", "2.5"}},
       .stderrLines = {kTimestamp + " HOLDS_PER_USER must be a whole number from 1 to 1000"}},
      {.name = "DB_POOL_SIZE below the least",
       .dotenvChanges = {{"DB_POOL_SIZE", "1"}},
       .stderrLines = {kTimestamp +
                       " DB_POOL_SIZE must be a whole number from 2 to 1000: 2 is the least, .+"}},
      {.name = "no event loops",
       .dotenvChanges = {{"EVENT_LOOPS", "0"}},
       .stderrLines = {kTimestamp + " EVENT_LOOPS must be a whole number from 1 to 1024"}},
      {.name = "EVENT_LOOPS that is no number",
       .environment = {{"EVENT_LOOPS", "all"}},
       .stderrLines = {kTimestamp + " EVENT_LOOPS must be a whole number from 1 to 1024"}},
      {.name = "empty DB_PORT is libpq's default port",
       .dotenvChanges = {{"DB_PORT", ""}},
       .stderrLines = {connectFailure},
       .stderrContains = {"port 5432"},
       .inNeitherStream = {"sslmode"}},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    // These starts should end before the service listens, so the constructor must not wait for
    // that. With writeDotenv false no .env is given, and dotenvChanges has no effect.
    itest::Service service({
        .dotenv = c.writeDotenv ? std::optional(Merged(settings, c.dotenvChanges)) : std::nullopt,
        .environment = c.environment,
        .awaitListening = false,
    });
    // An empty result means the process is still running after 20 s, which is how a start that
    // hangs on the silent listener shows up. The assertion then ends the whole test, later cases
    // included.
    const std::optional<int> status = service.WaitExit(20s);
    ASSERT_TRUE(status.has_value()) << "still running";
    if (c.exitStatus) {
      EXPECT_EQ(*status, *c.exitStatus);
    } else {
      EXPECT_NE(*status, 0);
    }
    // Read after the exit, so the checks that some text is absent cover the complete output.
    const std::string out = service.Stdout();
    const std::string err = service.Stderr();
    for (const std::string& pattern : c.stderrLines) {
      EXPECT_TRUE(HasLineMatching(err, pattern)) << pattern << " in:\n" << err;
    }
    for (const std::string& text : c.stderrContains) EXPECT_NE(err.find(text), err.npos) << text;
    for (const std::string& text : c.stdoutContains) EXPECT_NE(out.find(text), out.npos) << text;
    for (const std::string& text : c.inNeitherStream) {
      EXPECT_EQ(out.find(text), out.npos) << text;
      EXPECT_EQ(err.find(text), err.npos) << text;
    }
    EXPECT_EQ(out.find(password), out.npos);
    EXPECT_EQ(err.find(password), err.npos);
    EXPECT_EQ(out.find(kConnected), out.npos);
    EXPECT_FALSE(database.HasPendingConnection()) << "the database was contacted";
  }
}

// The test role may not create roles, so it takes the password itself for the
// length of a test and gets its own back afterwards.
class TemporaryPassword {
 public:
  // A role belongs to the whole PostgreSQL cluster, not to one database, so until the destructor
  // runs the new password applies to every new login of this role.
  TemporaryPassword(itest::Database& database, std::string_view password) : database_(database) {
    database_.Exec("ALTER ROLE CURRENT_USER PASSWORD " + database_.Literal(password));
  }
  // An exception leaving a destructor would end the test program, so a failed restore is reported
  // as a test failure instead. It matters beyond this test, as later logins use the cluster's own
  // password.
  ~TemporaryPassword() {
    try {
      database_.Exec("ALTER ROLE CURRENT_USER PASSWORD " +
                     database_.Literal(itest::Cluster().password));
    } catch (const std::exception& error) {
      ADD_FAILURE() << "could not restore the test role's password: " << error.what();
    }
  }
  // A copy would restore the password at the end of its own life, while the first object still
  // needs the temporary one.
  TemporaryPassword(const TemporaryPassword&) = delete;
  TemporaryPassword& operator=(const TemporaryPassword&) = delete;

 private:
  // Not owned: the database must outlive this object, which holds when it is declared first.
  itest::Database& database_;
};

TEST(Startup, ConnectsWithPasswordHoldingBlanksAndQuotes) {
  SKIP_VIA_POOLER("the pooler checks passwords against its own list, not the role's");
  itest::Database database;
  // Blanks and quotes have meaning in a libpq connection string: a blank ends an unquoted value
  // and a single quote ends a quoted one. The password arrives whole only if such characters are
  // escaped on the way.
  const std::string password = R"(it's a "quoted" pass word)";
  const TemporaryPassword temporary(database, password);
  Vars settings = itest::ServiceSettings(database);
  settings["DB_PASSWORD"] = password;
  for (const bool inEnvironment : {false, true}) {
    SCOPED_TRACE(inEnvironment ? "password in the environment" : "password in .env");
    Vars dotenv = settings;
    Vars environment;
    if (inEnvironment) {
      // Removed from .env so that the environment is the only source; with both present, a
      // successful start would not show which one was read.
      dotenv.erase("DB_PASSWORD");
      environment["DB_PASSWORD"] = password;
    }
    itest::Service service({.dotenv = dotenv, .environment = environment});
    ASSERT_TRUE(service.Running()) << service.Stderr();
    EXPECT_TRUE(HasLineMatching(service.Stdout(), kConnected));
    EXPECT_EQ(service.Stop(), 0);
  }
}

TEST(Startup, BusyPortIsReportedAfterTheListeningNoticeAndExitsZero) {
  const itest::Database database;
  // Takes the port before the service starts and keeps it until the test ends.
  const itest::TcpListener holder(itest::kServicePort, /*anyAddress=*/true);
  itest::Service service({.dotenv = itest::ServiceSettings(database), .awaitListening = false});
  // A time-out fails here too, since an empty optional is not equal to 0.
  EXPECT_EQ(service.WaitExit(20s), 0);
  // The notice is expected although listening fails, so it is no proof that the port was obtained;
  // the error itself goes to stderr.
  ExpectLinesInOrder(service.Stdout(), {kConnected, kListening});
  ExpectLinesInOrder(service.Stderr(), {R"(\[HTTP-debug\] \[ERROR\] listen tcp :8080: .+)"});
}

// At SIGTERM an idle keep-alive connection closes at once, while a request
// already begun is read to its end and answered before the process exits 0.
TEST(Startup, ASignalClosesIdleConnectionsFinishesRequestsInFlightLogsThemAndExitsZero) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
    const itest::Database database;
    itest::Service service({.dotenv = itest::ServiceSettings(database)});
    ASSERT_TRUE(service.Running()) << service.Stderr();
    // Has had its answer and stays open with nothing pending, which makes it the idle connection
    // at the signal.
    itest::Http idle;
    ASSERT_EQ(idle.Request("GET", "/").status, 200);

    // The head of a request, sent before the signal; its body follows after it.
    const std::string body = R"({"airline":"in flight at shutdown"})";
    itest::Http inFlight(itest::kServicePort, 20s);
    inFlight.SendRaw(
        "POST /flights/ HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
        "Content-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n");
    // The interim answer shows that the service has read the head.
    const auto interim = inFlight.ReadResponse();
    ASSERT_TRUE(interim.has_value());
    ASSERT_EQ(interim->status, 100);

    service.Signal(signal);
    // Checked while the other request still lacks its body: the idle connection must not have to
    // wait for that one to finish.
    EXPECT_TRUE(idle.WaitClosed()) << "shutdown waited on an idle client";
    EXPECT_TRUE(service.Running()) << "the process ended with a request in flight";

    inFlight.SendRaw(body);
    const auto answer = inFlight.ReadResponse();
    ASSERT_TRUE(answer.has_value()) << "no answer to the request in flight";
    EXPECT_EQ(answer->status, 200) << answer->body;
    EXPECT_NE(answer->body.find("in flight at shutdown"), std::string::npos) << answer->body;
    EXPECT_TRUE(inFlight.WaitClosed());
    EXPECT_EQ(service.WaitExit(20s), 0);
    EXPECT_EQ(service.Stderr(), "");
    // The line of the request answered during the drain is written before the exit.
    const auto logs = itest::RequestLogs(service.Stdout());
    // One line for the idle client's GET and one for the POST finished after the signal; the
    // assertion also guards the indexing below.
    ASSERT_EQ(logs.size(), 2U) << service.Stdout();
    EXPECT_EQ(logs[0].method, "GET");
    EXPECT_EQ(logs[1].method, "POST");
    EXPECT_EQ(logs[1].status, 200);
  }
}

// A request that outlives the drain, here a write waiting on a row lock, is
// abandoned with its loop: the process still exits 0, having ended its
// database sessions rather than leaving them to the operating system.
TEST(Startup, RequestOutlivingTheDrainIsAbandonedAndTheProcessStillExitsZero) {
  SKIP_VIA_POOLER("the pooler keeps its server sessions when the service leaves");
  itest::Database database;
  Vars settings = itest::ServiceSettings(database);
  // Longer than the 30 s allowed for the exit below, so the lock wait can't time out first and
  // turn the blocked write into an answered one.
  settings["DB_LOCK_TIMEOUT_MS"] = "60000";
  itest::Service service({.dotenv = settings});
  ASSERT_TRUE(service.Running()) << service.Stderr();
  const auto created = itest::Http().Request("POST", "/flights/", R"({"airline":"locked"})");
  ASSERT_EQ(created.status, 200) << created.body;
  // Going through a number means that only digits are joined into the SQL and the request path;
  // stoull throws if the value doesn't start as a number.
  const std::string id =
      std::to_string(std::stoull(database.Query("SELECT max(id) FROM flights")[0][0]));
  // The transaction stays open on the test's own session until the COMMIT below, and the row lock
  // with it.
  database.Exec("BEGIN; SELECT 1 FROM flights WHERE id = " + id + " FOR UPDATE");

  const std::string body = R"({"seats_available":1})";
  itest::Http blocked(itest::kServicePort, 30s);
  blocked.SendRaw("PUT /flights/" + id + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body);
  const std::string waiting =
      "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND datname = '" +
      database.Name() + "'";
  // Statistics are read once per transaction unless cleared, and this
  // session's transaction holds the lock.
  const auto count = [&](const std::string& query) {
    database.Exec("SELECT pg_stat_clear_snapshot()");
    return database.Query(query)[0][0];
  };
  // Up to 250 rounds of 20 ms, about 5 s plus the queries. Signalling before the write waits on
  // the lock would test an ordinary drain instead.
  for (int i = 0; i < 250 && count(waiting) != "1"; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(count(waiting), "1") << "the write never reached the lock";

  service.Signal(SIGTERM);
  EXPECT_EQ(service.WaitExit(30s), 0);
  EXPECT_EQ(service.Stderr(), "");
  // The connection has to end without a response, which shows that the write was dropped and not
  // completed late.
  EXPECT_FALSE(blocked.ReadResponse().has_value()) << "an answer to a request that never ended";

  // Releases the row, so that a server session still queued on the lock can finish and leave the
  // count below.
  database.Exec("COMMIT");
  // Leaves out the session that asks, which is connected to the same database and would keep the
  // count from reaching 0.
  const std::string sessions = "SELECT count(*) FROM pg_stat_activity WHERE datname = '" +
                               database.Name() + "' AND pid <> pg_backend_pid()";
  // A server session can take a moment to disappear after its client has gone, so the count is
  // polled for about 5 s.
  for (int i = 0; i < 250 && count(sessions) != "0"; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(count(sessions), "0") << "the service's sessions outlived it";
}

}  // namespace
