#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "harness.hpp"

namespace {

constexpr std::string_view kBusyBody = R"({"error":"Server busy"})";

// The service holds at most 2 MiB (2,097,152 bytes) of request bodies at
// once. Three clients each hold a body of 600,000 bytes, part sent: 1,800,000
// taken, 297,152 left for everyone else.
constexpr std::string_view kBoundMb = "2";
constexpr std::size_t kHeldBody = 600'000;
constexpr int kHolders = 3;
constexpr std::size_t kFits = 290'000;
constexpr std::size_t kPasses = 300'000;

// A flight of exactly `bytes` bytes of JSON, padded with blanks.
std::string FlightOfSize(std::size_t bytes) {
  const std::string head = R"({"airline":"Padded",)";
  const std::string tail = R"("seats_available":5})";
  return head + std::string(bytes - head.size() - tail.size(), ' ') + tail;
}

std::string HeadFor(std::string_view framing, std::string_view expect = "") {
  std::string head = fmt::format("POST /flights/ HTTP/1.1\r\nHost: 127.0.0.1\r\n{}\r\n", framing);
  if (!expect.empty()) head += fmt::format("Expect: {}\r\n", expect);
  return head + "\r\n";
}

std::string LengthHead(std::size_t bytes, std::string_view expect = "") {
  return HeadFor(fmt::format("Content-Length: {}", bytes), expect);
}

// The body in chunks of at most 64 KiB, and the last chunk.
std::string Chunked(std::string_view body) {
  constexpr std::size_t kChunk = 64UL * 1024;
  std::string encoded;
  for (std::size_t at = 0; at < body.size(); at += kChunk) {
    const std::string_view chunk = body.substr(at, kChunk);
    encoded += fmt::format("{:x}\r\n{}\r\n", chunk.size(), chunk);
  }
  return encoded + "0\r\n\r\n";
}

// A client that has sent the head of a flight of kHeldBody bytes and a
// little of its body. The interim answer shows the service took the body's
// memory before it asked for the body.
struct Holder {
  itest::Http client;
  std::string body = FlightOfSize(kHeldBody);
  static constexpr std::size_t kSentFirst = 1000;

  void Begin() {
    client.SendRaw(LengthHead(kHeldBody, "100-continue"));
    const std::optional<itest::Response> interim = client.ReadResponse();
    ASSERT_TRUE(interim.has_value()) << "no interim answer";
    ASSERT_EQ(interim->status, 100) << interim->body;
    client.SendRaw(body.substr(0, kSentFirst));
  }
  itest::Response Finish() {
    client.SendRaw(body.substr(kSentFirst));
    std::optional<itest::Response> answer = client.ReadResponse();
    EXPECT_TRUE(answer.has_value()) << "no answer to a held body";
    return answer.value_or(itest::Response{});
  }
};

void ExpectRefused(itest::Http& client, const std::optional<itest::Response>& answer) {
  ASSERT_TRUE(answer.has_value()) << "no answer";
  EXPECT_EQ(answer->status, 503) << answer->body;
  EXPECT_EQ(answer->body, kBusyBody);
  EXPECT_EQ(answer->Header("Retry-After"), "1");
  EXPECT_EQ(answer->Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(answer->Header("Connection"), "close");
  EXPECT_TRUE(client.WaitClosed()) << "the connection stayed open after the refusal";
}

struct BesideCase {
  std::string name;
  std::string head;
  std::string body;  // sent after the head, unless the head expects an interim answer
  int status;        // 503: refused, the connection closed
};

std::vector<BesideCase> BesideHolders() {
  return {
      {"a declared length past what is left, refused before the interim answer",
       LengthHead(kPasses, "100-continue"), FlightOfSize(kPasses), 503},
      // Only part of the body goes out: the refusal comes without the rest.
      {"a declared length past what is left, part of its body sent", LengthHead(kPasses),
       FlightOfSize(kPasses).substr(0, 10'000), 503},
      {"a declared length that fits", LengthHead(kFits), FlightOfSize(kFits), 200},
      {"a chunked body past what is left", HeadFor("Transfer-Encoding: chunked"),
       Chunked(FlightOfSize(kPasses)), 503},
      {"a chunked body that fits", HeadFor("Transfer-Encoding: chunked"),
       Chunked(FlightOfSize(kFits)), 200},
      {"no body", "GET /flights/?beside-held-bodies HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "", 200},
  };
}

TEST(RequestBodyMemory, BodiesPastTheBoundAreRefusedUntilHeldOnesAreDone) {
  itest::Database database;
  itest::Vars settings = itest::ServiceSettings(database);
  settings["REQUEST_BODY_MEMORY_MB"] = kBoundMb;
  itest::Service service({.dotenv = settings, .environment = {{"SERVICE_MODE", "release"}}});
  ASSERT_TRUE(service.Running()) << service.Stderr();

  // Connections are dealt to the loops in turn: the holders and the requests
  // beside them are on different loops, which share one bound.
  std::vector<std::unique_ptr<Holder>> holders;
  for (int i = 0; i < kHolders; ++i) {
    holders.push_back(std::make_unique<Holder>());
    ASSERT_NO_FATAL_FAILURE(holders.back()->Begin());
  }

  for (const BesideCase& c : BesideHolders()) {
    SCOPED_TRACE(c.name);
    itest::Http client;
    client.SendRaw(c.head);
    if (c.head.find("100-continue") == std::string::npos) client.SendRaw(c.body);
    const std::optional<itest::Response> answer = client.ReadResponse();
    if (c.status == 503) {
      ExpectRefused(client, answer);
      continue;
    }
    ASSERT_TRUE(answer.has_value()) << "no answer";
    EXPECT_EQ(answer->status, c.status) << answer->body;
  }

  for (const auto& holder : holders) {
    const itest::Response answer = holder->Finish();
    EXPECT_EQ(answer.status, 200) << answer.body;
  }
  // Their memory is back: bodies the size of theirs are read again, whichever
  // way they come.
  itest::Http client;
  EXPECT_EQ(client.Request("POST", "/flights/", FlightOfSize(kHeldBody)).status, 200);
  client.SendRaw(HeadFor("Transfer-Encoding: chunked") + Chunked(FlightOfSize(kHeldBody)));
  const std::optional<itest::Response> chunked = client.ReadResponse();
  ASSERT_TRUE(chunked.has_value());
  EXPECT_EQ(chunked->status, 200) << chunked->body;
  EXPECT_EQ(database.Query("SELECT count(*) FROM flights WHERE airline = 'Padded'")[0][0], "7");
  EXPECT_EQ(service.Stop(), 0);
}

}  // namespace
