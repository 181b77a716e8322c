/*
 * Drives the running service over real TCP connections and checks its HTTP layer: routing answers,
 * the limits on head and body size, interim answers, keep-alive, pipelining, redirects and the
 * request log. One database and one service process serve the whole suite. A test either lets the
 * client compose a well-formed request or writes raw bytes itself, then reads the answer from the
 * same connection. Tests of logging then search the service's captured stdout for their own
 * target. That output keeps growing from test to test, so a target whose log lines are counted
 * must not be requested by another test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include <fmt/format.h>

#include "harness.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kHealthBody = R"({"message":"Flight Booking API working!"})";
constexpr std::string_view kTooLargeBody = R"({"error":"Request body too large"})";
// The largest Content-Length still read and routed: the body test expects 1048576 bytes to pass
// and 1048577 to be refused.
constexpr std::size_t kMaxBodyBytes = std::size_t{1024} * 1024;
// Counts the whole head, from the request line through the blank line: 8192 bytes are served and
// 8193 are refused.
constexpr std::size_t kMaxHeaderBytes = std::size_t{8} * 1024;

// One service for the whole suite; each test uses targets of its own so that
// its request log lines can be told apart.
class HttpTest : public ::testing::Test {
 protected:
  // The database has to exist first, because the service's .env is built from its settings.
  static void SetUpTestSuite() {
    database_ = std::make_unique<itest::Database>();
    service_ = std::make_unique<itest::Service>(
        itest::ServiceOptions{.dotenv = itest::ServiceSettings(*database_)});
  }

  // The reverse order of the set-up: the service goes first, so that its connections are gone when
  // the database is dropped. PostgreSQL refuses to drop a database that still has sessions.
  static void TearDownTestSuite() {
    service_.reset();
    database_.reset();
  }

  // A service that died in an earlier test fails the next one here, with its stderr in the
  // message, and not later with a puzzling connection error.
  void SetUp() override {
    ASSERT_NE(service_, nullptr);
    ASSERT_TRUE(service_->Running()) << service_->Stderr();
  }

  // The request log lines for method and target.
  // The request log lines for method and target. Lines reach stdout once the
  // service's event loop has finished its turn, so this waits for one to appear.
  static std::vector<itest::RequestLog> LogsFor(std::string_view method, std::string_view target) {
    // The log is parsed afresh on each turn and returned as soon as one line matches. After five
    // seconds without a match the result is empty, so callers check the size before they index
    // into it.
    const auto deadline = Clock::now() + 5s;
    for (;;) {
      std::vector<itest::RequestLog> found;
      for (auto& log : itest::RequestLogs(service_->Stdout())) {
        // Moving is fine here: the parsed vector is a temporary that lives just for this loop.
        if (log.method == method && log.target == target) found.push_back(std::move(log));
      }
      if (!found.empty() || Clock::now() > deadline) return found;
      std::this_thread::sleep_for(10ms);
    }
  }

  static std::unique_ptr<itest::Database> database_;
  static std::unique_ptr<itest::Service> service_;
};

std::unique_ptr<itest::Database> HttpTest::database_;
std::unique_ptr<itest::Service> HttpTest::service_;

TEST_F(HttpTest, RootAnswersHealthMessageAndIsLogged) {
  // The temporary client connects, asks once and closes at the end of the statement.
  const itest::Response response = itest::Http().Request("GET", "/");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, kHealthBody);
  EXPECT_EQ(response.Header("Content-Type"), "application/json; charset=utf-8");

  const auto logs = LogsFor("GET", "/");
  // Exactly one line can be expected because the other tests that GET the root add a query, and
  // the logged target includes the query.
  ASSERT_EQ(logs.size(), 1U) << service_->Stdout();
  EXPECT_EQ(logs[0].status, 200);
  EXPECT_EQ(logs[0].client, "127.0.0.1");
}

TEST_F(HttpTest, UnknownRoutesAnswerPlain404) {
  // Covers an unknown path, a known path with the wrong method, a doubled slash inside a path and
  // a query on a missing route. The log must show the target as sent, query included.
  const std::vector<std::pair<std::string, std::string>> requests = {
      {"PATCH", "/x"}, {"POST", "/"}, {"GET", "/flights//7"}, {"GET", "/nowhere?q=1"}};
  for (const auto& [method, target] : requests) {
    SCOPED_TRACE(fmt::format("{} {}", method, target));
    const itest::Response response = itest::Http().Request(method, target);
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.body, "404 page not found");
    EXPECT_EQ(response.Header("Content-Type"), "text/plain");
    const auto logs = LogsFor(method, target);
    ASSERT_EQ(logs.size(), 1U);
    EXPECT_EQ(logs[0].status, 404);
  }
}

TEST_F(HttpTest, HeaderBlockOverEightKibIsRefused) {
  // The rest of this head takes 60 bytes, so the two heads are 7060 and 9060 bytes long, well to
  // either side of 8192.
  for (const std::size_t valueBytes : {7000U, 9000U}) {
    SCOPED_TRACE(valueBytes);
    itest::Http client;
    client.SendRaw("GET /?header-limit HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Filler: " +
                   std::string(valueBytes, 'a') + "\r\n\r\n");
    const std::optional<itest::Response> response = client.ReadResponse();
    // Comparing the value's length alone is enough because neither size is near the limit. The
    // exact boundary is tested with HeadOfSize below.
    if (valueBytes < kMaxHeaderBytes) {
      ASSERT_TRUE(response.has_value());
      EXPECT_EQ(response->status, 200);
      continue;
    }
    // A missing answer is accepted here, since a server that closes with unread input can reset
    // the connection and lose it. The connection has to end in either case.
    if (response) {
      EXPECT_EQ(response->status, 431);
    }
    EXPECT_TRUE(client.WaitClosed());
  }
  // A new connection shows that the refusal affected one client and not the service.
  EXPECT_EQ(itest::Http().Request("GET", "/?after-header-limit").status, 200);
}

// The expectation is matched without regard to case (RFC 9110 section 10.1.1),
// and no 1xx answer ever goes to an HTTP/1.0 client (section 15.2), which
// still gets its request served.
TEST_F(HttpTest, ExpectContinueGetsAnInterimAnswerOnlyOnHttp11) {
  struct Case {
    std::string version;
    std::string expect;  // empty: no Expect header
    bool interim;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1", "100-continue", true},  {"HTTP/1.1", "100-Continue", true},
      {"HTTP/1.1", "100-CONTINUE", true},  {"HTTP/1.1", "", false},
      {"HTTP/1.0", "100-continue", false}, {"HTTP/1.0", "100-Continue", false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.version + " " + c.expect);
    itest::Http client;
    // Connection: close lets ReadUntilClosed below end with the server's close and not with a
    // time-out. The index in the query gives each case its own target.
    std::string head = fmt::format(
        "POST /?expect={} {}\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: 5\r\n", i,
        c.version);
    if (!c.expect.empty()) head += "Expect: " + c.expect + "\r\n";
    client.SendRaw(head + "\r\n");
    if (c.interim) {
      // The body is held back until the interim answer has come.
      const std::optional<itest::Response> interim = client.ReadResponse();
      ASSERT_TRUE(interim.has_value()) << "no interim answer";
      EXPECT_EQ(interim->status, 100);
    }
    // Where no interim answer is due, the body follows the head at once. An unwanted 100 would
    // then be the first thing in the remaining bytes and fail the check for 404 at their start.
    client.SendRaw("hello");
    const std::optional<std::string> rest = client.ReadUntilClosed();
    ASSERT_TRUE(rest.has_value()) << "the connection stayed open";
    // POST / has no route: the body was read and the request routed.
    EXPECT_TRUE(rest->starts_with(c.version + " 404 ")) << *rest;
  }
}

// A head of exactly `bytes` bytes, request line to blank line, made of short
// header lines as a client trying to slip past the limit would send.
std::string HeadOfSize(std::size_t bytes, std::string_view target) {
  std::string head = fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n", target);
  constexpr std::size_t kRoomForPadding = 32;
  // Adds lines of 8 to 11 bytes while more than 32 bytes are missing, so at least 22 are left for
  // the padding line and the blank line. With fewer than 11 left, the unsigned subtraction below
  // would wrap around.
  for (int i = 0; head.size() + kRoomForPadding < bytes; ++i) head += fmt::format("X-{}: v\r\n", i);
  // With 30 bytes left, padLine is 28: 7 for the name, colon and space, 19 letters and 2 for the
  // line end. The blank line adds the last 2.
  const std::size_t padLine = bytes - head.size() - 2;  // what is left before the blank line
  head += "X-Pad: " + std::string(padLine - 9, 'p') + "\r\n\r\n";
  return head;
}

// However the head arrives, in one write or in pieces the server reads one by
// one, the limit holds for the whole of it.
TEST_F(HttpTest, HeadLimitHoldsHoweverTheHeadArrives) {
  struct Case {
    std::size_t headBytes;
    int status;
  };
  const std::vector<Case> cases = {{kMaxHeaderBytes, 200},
                                   {kMaxHeaderBytes + 1, 431},
                                   {15400, 431},  // some 1,500 header lines
                                   {60000, 431}};
  // A piece size of 0 stands for a single write of the whole head.
  for (const std::size_t piece : {std::size_t{0}, std::size_t{1000}, std::size_t{3000}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{} bytes in pieces of {}", c.headBytes, piece));
      const std::string head = HeadOfSize(c.headBytes, "/?head-size");
      // Guards the helper: one byte too many or too few would turn the boundary cases into
      // different tests.
      ASSERT_EQ(head.size(), c.headBytes);
      itest::Http client;
      if (piece == 0) {
        client.SendRaw(head);
      } else {
        for (std::size_t at = 0; at < head.size(); at += piece) {
          client.SendRaw(std::string_view(head).substr(at, piece));
          std::this_thread::sleep_for(2ms);  // so that the server reads each piece alone
        }
      }
      const std::optional<itest::Response> response = client.ReadResponse();
      ASSERT_TRUE(response.has_value()) << "no answer";
      EXPECT_EQ(response->status, c.status);
      if (c.status == 431) {
        EXPECT_TRUE(client.WaitClosed());
      }
    }
  }
}

// Answers refused before any route runs carry an id as routed answers do: the
// client's own when it is usable and was read before the refusal, else a fresh one.
TEST_F(HttpTest, RefusedRequestsCarryARequestId) {
  constexpr std::string_view kFresh = "";  // any fresh id
  const std::string bigHead = HeadOfSize(9000, "/?refused=big");
  // The id goes in right after the request line, so the server has read it long before the head
  // passes the limit.
  const std::string bigHeadWithId =
      std::string(bigHead).insert(bigHead.find("\r\n") + 2, "X-Request-ID: refused-431\r\n");
  struct Case {
    std::string name;
    std::string bytes;
    int status;
    std::string_view body;
    // The id expected in the answer, or kFresh where the client's id is absent, unusable or not
    // readable.
    std::string_view id;
  };
  // The cases with a usable id place it ahead of the point of refusal. The id containing a space
  // is replaced by a fresh one, though the header itself was read.
  const std::vector<Case> cases = {
      {"two Host lines",
       "GET /?refused HTTP/1.1\r\nX-Request-ID: refused-400\r\nHost: a\r\nHost: b\r\n\r\n", 400,
       "400 Bad Request", "refused-400"},
      {"a malformed line after the id",
       "GET /?refused HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Request-ID: malformed\r\nNo colon\r\n\r\n",
       400, "400 Bad Request", "malformed"},
      {"an id that cannot be passed on",
       "GET /?refused HTTP/1.1\r\nX-Request-ID: has a space\r\nHost: a\r\nHost: b\r\n\r\n", 400,
       "400 Bad Request", kFresh},
      {"no request line", "\x16\x03\x01\x02junk\r\n\r\n", 400, "400 Bad Request", kFresh},
      {"body too large",
       "POST /?refused HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Request-ID: refused-413\r\n"
       "Content-Length: 2000000\r\n\r\n",
       413, kTooLargeBody, "refused-413"},
      {"head too large", bigHeadWithId, 431, "431 Request Header Fields Too Large", "refused-431"},
      {"head too large, no id", bigHead, 431, "431 Request Header Fields Too Large", kFresh},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    itest::Http client;
    client.SendRaw(c.bytes);
    const std::optional<itest::Response> response = client.ReadResponse();
    ASSERT_TRUE(response.has_value()) << "no answer";
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->body, c.body);
    const std::string id = response->Header("X-Request-ID");
    if (c.id == kFresh) {
      // MatchesRegex has to match the whole value, so a fresh id is exactly 32 lowercase hex
      // digits.
      EXPECT_THAT(id, ::testing::MatchesRegex("[0-9a-f]{32}"));
    } else {
      EXPECT_EQ(id, c.id);
    }
  }
}

struct BodyCase {
  std::uint64_t contentLength;
  // When false, just the head is sent, so a refusal can rest on nothing but the announced length.
  bool sendBody;
  int status;
};

TEST_F(HttpTest, BodyOverOneMibIsRefusedWith413WithoutWaitingForIt) {
  // One byte over the limit, a length of 2 to the power 40 that does not fit in 32 bits, and
  // exactly the limit.
  const std::vector<BodyCase> cases = {
      {kMaxBodyBytes + 1, false, 413},
      {std::uint64_t{1} << 40, false, 413},
      {kMaxBodyBytes, true, 404},  // read whole, then routed: POST / does not exist
  };
  for (const BodyCase& c : cases) {
    SCOPED_TRACE(c.contentLength);
    itest::Http client;
    const auto start = Clock::now();
    client.SendRaw("POST /?body-limit HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                   std::to_string(c.contentLength) + "\r\n\r\n" +
                   (c.sendBody ? std::string(c.contentLength, 'x') : std::string()));
    const std::optional<itest::Response> response = client.ReadResponse();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, c.status);
    if (c.status != 413) continue;
    // Two seconds is below the client's own five-second time-out, so an answer held back for the
    // body fails here even if it does arrive.
    EXPECT_LT(Clock::now() - start, 2s) << "the server waited for the body";
    EXPECT_EQ(response->body, kTooLargeBody);
    EXPECT_EQ(response->Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_TRUE(client.WaitClosed());
  }
}

// Each stalled connection stays open while a second client makes a complete request, which must be
// served within two seconds. The stalls stop at successive stages: before the request line, within
// it, within a header and after 3 of 10 body bytes.
TEST_F(HttpTest, StalledClientDoesNotHoldUpOthers) {
  const std::vector<std::pair<std::string, std::string>> stalls = {
      {"connected, nothing sent", ""},
      {"half a request line", "GET /?sta"},
      {"half the headers", "GET /?stalled HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Half: "},
      {"half the body", "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\nabc"},
  };
  for (const auto& [name, bytes] : stalls) {
    SCOPED_TRACE(name);
    itest::Http stalled;
    if (!bytes.empty()) stalled.SendRaw(bytes);
    const auto start = Clock::now();
    EXPECT_EQ(itest::Http().Request("GET", "/?beside-a-stalled-client").status, 200);
    EXPECT_LT(Clock::now() - start, 2s);
  }
}

// Three requests reuse one connection, and a fourth asks for it to be closed. Both the answer's
// header and the actual end of the connection are checked for that last one.
TEST_F(HttpTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  itest::Http client;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const itest::Response response = client.Request("GET", "/?keep-alive=" + std::to_string(i));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, kHealthBody);
    // Header gives an empty string when the header is absent, so the answer may either omit
    // Connection or say keep-alive.
    EXPECT_NE(response.Header("Connection"), "close");
  }
  const itest::Response last =
      client.Request("GET", "/?keep-alive=last", "", {{"Connection", "close"}});
  EXPECT_EQ(last.status, 200);
  EXPECT_EQ(last.Header("Connection"), "close");
  EXPECT_TRUE(client.WaitClosed());
}

// All three requests go out in one write before any answer is read. The missing route in the
// middle gives the 404 that shows whether the answers kept their places.
TEST_F(HttpTest, PipelinedRequestsAreAnsweredInOrder) {
  itest::Http client;
  client.SendRaw(
      "GET /?pipelined=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
      "GET /pipelined-missing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
      "GET /?pipelined=3 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  for (const int status : {200, 404, 200}) {
    const std::optional<itest::Response> response = client.ReadResponse();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, status);
  }
}

TEST_F(HttpTest, RequestLogShowsForwardedClientOnlyWhenItIsAnAddress) {
  // The first entry of the list is logged when it is an address. Otherwise the log falls back to
  // the address of the connection, here the loopback.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"203.0.113.5, 10.0.0.1", "203.0.113.5"},
      {"bogus", "127.0.0.1"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [forwardedFor, client] = cases[i];
    SCOPED_TRACE(forwardedFor);
    const std::string target = "/?forwarded=" + std::to_string(i);
    ASSERT_EQ(itest::Http().Request("GET", target, "", {{"X-Forwarded-For", forwardedFor}}).status,
              200);
    const auto logs = LogsFor("GET", target);
    ASSERT_EQ(logs.size(), 1U);
    EXPECT_EQ(logs[0].client, client);
  }
}

TEST_F(HttpTest, PathsOneSlashOffARouteAreRedirectedWithoutALogLine) {
  struct Case {
    std::string method;
    std::string target;
    itest::Headers headers;
    int status;
    std::string location;
  };
  // GET is redirected with 301 and POST with 307, which obliges the client to repeat the method
  // and body. A forwarded prefix is put before the path with a slash between them, hence the
  // double slash after /api. Leading slashes of the prefix shrink to one and its dot is dropped,
  // so the Location stays a path: one that began with two slashes would name another host.
  const std::vector<Case> cases = {
      {"GET", "/flights?from=LHR", {}, 301, "/flights/?from=LHR"},
      {"POST", "/flights", {}, 307, "/flights/"},
      {"GET", "/flights/7/", {}, 301, "/flights/7"},
      {"GET", "/flights", {{"X-Forwarded-Prefix", "/api"}}, 301, "/api//flights/"},
      {"GET",
       "/flights",
       {{"X-Forwarded-Prefix", "//evil.example"}},
       301,
       "/evilexample//flights/"},
      {"GET", "/flights", {{"X-Forwarded-Prefix", "/"}}, 301, "/flights/"},
  };
  // One connection carries all the cases, so a redirect must leave it usable for the next request.
  itest::Http http;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const itest::Response response = http.Request(c.method, c.target, {}, c.headers);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.Header("Location"), c.location);
    if (c.method == "GET") {
      EXPECT_EQ(response.Header("Content-Type"), "text/html; charset=utf-8");
      EXPECT_EQ(response.body, "<a href=\"" + c.location + "\">Moved Permanently</a>.\n\n");
    } else {
      EXPECT_EQ(response.body, "");
    }
  }
  // A request that is logged after the redirects shows they printed nothing.
  http.Request("GET", "/?after-redirects");
  ASSERT_TRUE(service_->WaitForStdout("/?after-redirects"));
  // This reads the log of the whole suite, so no other test here may send a logged request to one
  // of these exact targets.
  for (const itest::RequestLog& line : itest::RequestLogs(service_->Stdout())) {
    for (const Case& c : cases) EXPECT_NE(line.target, c.target);
  }
}

}  // namespace
