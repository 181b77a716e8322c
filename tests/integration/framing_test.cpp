#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "harness.hpp"

namespace {

constexpr std::string_view kHost = "Host: 127.0.0.1\r\n";

struct FramingCase {
  std::string name;
  std::string head;  // request line and header lines, without the blank line
  std::string body;  // sent right after the head; the second request follows it
  int status;
  bool refused;  // the connection closes after the answer and nothing after the head is served
};

// Each case's head is followed on the same connection by a second, well-formed
// request. A refused message must end the connection without that request
// being read, or a front end that frames the message differently would let a
// client slip a request past it.
std::vector<FramingCase> Cases() {
  const std::string post = "POST /flights/ HTTP/1.1\r\n" + std::string(kHost);
  const std::string chunkedBody = "5\r\nhello\r\n0\r\n\r\n";
  return {
      // Transfer codings: only a single final chunked is served.
      {"unknown coding", post + "Transfer-Encoding: gzip\r\n", "", 400, true},
      {"unknown coding beside Content-Length",
       post + "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n", "hello", 400, true},
      {"chunked not last", post + "Transfer-Encoding: chunked, identity\r\n", chunkedBody, 400,
       true},
      {"chunked twice", post + "Transfer-Encoding: chunked, chunked\r\n", chunkedBody, 400, true},
      {"a coding before chunked, on two lines",
       post + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", chunkedBody, 400, true},
      {"chunked then Content-Length", post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n",
       chunkedBody, 400, true},
      {"Content-Length then chunked", post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n",
       chunkedBody, 400, true},
      {"chunked on HTTP/1.0",
       "POST /flights/ HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n"
       "Transfer-Encoding: chunked\r\n",
       chunkedBody, 400, true},
      // Host.
      {"HTTP/1.1 without Host", "GET /?no-host HTTP/1.1\r\n", "", 400, true},
      {"two Host lines", "GET /?two-hosts HTTP/1.1\r\nHost: a.example\r\nHost: b.example\r\n", "",
       400, true},
      {"Host that is no host", "GET /?bad-host HTTP/1.1\r\nHost: a.example/path\r\n", "", 400,
       true},
      // Other malformed messages.
      {"malformed percent-escape", "GET /%zz HTTP/1.1\r\n" + std::string(kHost), "", 400, true},
      {"target in no known form", "GET flights HTTP/1.1\r\n" + std::string(kHost), "", 400, true},
      {"absolute form of another scheme", "GET ftp://127.0.0.1/ HTTP/1.1\r\n" + std::string(kHost),
       "", 400, true},
      {"blank before a header's colon", "GET /?blank HTTP/1.1\r\nHost : 127.0.0.1\r\n", "", 400,
       true},
      {"version 2 in text", "GET / HTTP/2.0\r\n" + std::string(kHost), "", 400, true},
      // Served, and the connection goes on to the next request.
      {"single chunked",
       "POST /?chunked HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n", chunkedBody,
       404, false},
      {"chunked in capitals between blanks",
       "POST /?chunked HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding:  Chunked \r\n",
       chunkedBody, 404, false},
      {"absolute form", "GET http://127.0.0.1/?absolute HTTP/1.1\r\n" + std::string(kHost), "", 200,
       false},
      {"absolute form naming another host",
       "GET http://flights.example:8080/flights/ HTTP/1.1\r\nHost: flights.example\r\n", "", 200,
       false},
      {"absolute form with a query and no path",
       "GET HTTPS://127.0.0.1?absolute=2 HTTP/1.1\r\n" + std::string(kHost), "", 200, false},
      {"HTTP/1.0 without Host", "GET /?http10 HTTP/1.0\r\nConnection: keep-alive\r\n", "", 200,
       false},
  };
}

TEST(Framing, MessagesThatBreakTheFramingRulesAreRefusedAndEndTheConnection) {
  const itest::Database database;
  itest::Service service({.dotenv = itest::ServiceSettings(database)});
  ASSERT_TRUE(service.Running()) << service.Stderr();

  const std::vector<FramingCase> cases = Cases();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const FramingCase& c = cases[i];
    SCOPED_TRACE(c.name);
    itest::Http client;
    client.SendRaw(c.head + "\r\n" + c.body +
                   fmt::format("GET /flights/?second={} HTTP/1.1\r\n{}\r\n", i, kHost));
    const std::optional<itest::Response> first = client.ReadResponse();
    ASSERT_TRUE(first.has_value()) << "no answer";
    EXPECT_EQ(first->status, c.status) << first->body;
    if (c.refused) {
      EXPECT_EQ(first->Header("Connection"), "close");
      const std::optional<std::string> rest = client.ReadUntilClosed();
      ASSERT_TRUE(rest.has_value()) << "the connection stayed open";
      EXPECT_EQ(*rest, "") << "the rest of the message was read as a request";
    } else {
      const std::optional<itest::Response> second = client.ReadResponse();
      ASSERT_TRUE(second.has_value()) << "the request after it was not answered";
      EXPECT_EQ(second->status, 200);
    }
  }

  // Once a later request is logged, the log shows which second requests were served.
  ASSERT_EQ(itest::Http().Request("GET", "/?after-framing").status, 200);
  ASSERT_TRUE(service.WaitForStdout("/?after-framing"));
  const auto logs = itest::RequestLogs(service.Stdout());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string second = fmt::format("/flights/?second={}", i);
    const auto served = std::ranges::count_if(
        logs, [&](const itest::RequestLog& log) { return log.target == second; });
    EXPECT_EQ(served, cases[i].refused ? 0 : 1);
  }
  // An absolute-form target is logged as the path and query it was routed by.
  const auto absolute = std::ranges::find_if(
      logs, [](const itest::RequestLog& log) { return log.target == "/?absolute"; });
  EXPECT_NE(absolute, logs.end());
  EXPECT_EQ(service.Stop(), 0);
}

}  // namespace
