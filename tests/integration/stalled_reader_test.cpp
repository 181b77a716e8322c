#include <charconv>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "api.hpp"
#include "long_listing.hpp"

// A client that asks for a long list and stops reading it costs its own
// connection and nothing else: the listing holds no database connection while
// its client is slow, and a client that takes nothing for the send time-out
// is cut off.
namespace {

using itest::Http;
using itest::Response;
using itest::SlowReader;

// About 10 MB of JSON: far more than the socket buffers between the service
// and a client hold, so the service is left with most of it to write.
constexpr int kFlights = 40000;
constexpr std::string_view kListRequest = "GET /flights/ HTTP/1.1\r\nHost: x\r\n\r\n";
constexpr std::string_view kLastChunk = "\r\n0\r\n\r\n";

// A client on every loop that asks for the whole catalogue, takes the head of
// the answer and reads no more.
std::vector<std::unique_ptr<SlowReader>> StallOnEveryLoop() {
  std::vector<std::unique_ptr<SlowReader>> readers;
  for (unsigned loop = 0; loop < itest::LoopCount(); ++loop) {
    auto reader = std::make_unique<SlowReader>();
    EXPECT_TRUE(reader->Send(kListRequest));
    EXPECT_TRUE(reader->ReadUntil("\r\n\r\n")) << "the head comes with the first chunk";
    readers.push_back(std::move(reader));
  }
  return readers;
}

// The body of a whole chunked answer, its chunks joined; nothing when the
// framing is broken or the last chunk is missing.
std::optional<std::string> Dechunked(std::string_view answer) {
  const std::size_t headEnd = answer.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) return std::nullopt;
  std::string_view rest = answer.substr(headEnd + 4);
  std::string body;
  for (;;) {
    std::size_t size = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), size, 16);
    const std::size_t sizeLength = static_cast<std::size_t>(end - rest.data());
    if (ec != std::errc() || rest.substr(sizeLength, 2) != "\r\n") return std::nullopt;
    rest.remove_prefix(sizeLength + 2);
    if (size == 0) return rest == "\r\n" ? std::optional(body) : std::nullopt;
    if (rest.size() < size + 2 || rest.substr(size, 2) != "\r\n") return std::nullopt;
    body.append(rest.substr(0, size));
    rest.remove_prefix(size + 2);
  }
}

struct Write {
  std::string target;
  std::string body;
};

// Writes of every kind that needs a pooled connection: a plain insert, and a
// sign-up, whose insert waits for its hashing.
std::vector<Write> WritesFor(unsigned loop) {
  const std::string email = "stalled-" + std::to_string(loop) + "@example.com";
  return {
      {"/flights/", R"({"airline":"W","from":"AMS","to":"JFK","seats_available":5})"},
      {"/auth/signup", R"({"name":"S","email":")" + email + R"(","password":"pw-123456"})"},
  };
}

TEST(StalledReaders, WritesOnEveryLoopAnswerWhileLongListsGoUnread) {
  SKIP_VIA_CLUSTER("the clients are dealt to the loops of one process");
  itest::Database database;
  // A write that finds no connection free answers 503 after this wait. The
  // readers stay stalled while every loop writes, which under a sanitizer can
  // outlast the default send time-out: they are to get the whole list after.
  itest::Service service(itest::ReleaseOptions(
      database, {{"DB_POOL_WAIT_MS", "2000"}, {"HTTP_SEND_TIMEOUT_MS", "300000"}}));
  itest::SeedFlights(database, kFlights);
  const std::vector<std::unique_ptr<SlowReader>> readers = StallOnEveryLoop();

  unsigned loop = 0;
  itest::OnEveryLoop([&loop](Http& http) {
    for (const Write& write : WritesFor(loop)) {
      const Response answer = itest::Attempt(http, "POST", write.target, write.body, {});
      EXPECT_EQ(answer.status, 200) << write.target << ": " << answer.body;
    }
    ++loop;
  });

  // Each stalled listing was left waiting, whole, for its client to read on.
  for (const std::unique_ptr<SlowReader>& reader : readers) {
    ASSERT_TRUE(reader->ReadUntil(kLastChunk)) << "cut off before the send time-out";
    const std::optional<std::string> body = Dechunked(reader->Received());
    ASSERT_TRUE(body.has_value()) << reader->Received().substr(0, 300);
    const auto list = itest::Json(*body);
    ASSERT_TRUE(list.IsArray());
    ASSERT_GE(list.Size(), static_cast<unsigned>(kFlights));
    for (unsigned i = 0; i < static_cast<unsigned>(kFlights); ++i) {
      ASSERT_EQ(list[i]["ID"].GetUint64(), i + 1);
    }
  }
  EXPECT_TRUE(service.Running());
}

TEST(StalledReaders, AClientThatTakesNothingIsCutOffAfterTheSendTimeout) {
  SKIP_VIA_CLUSTER("a proxy in front reads the answer for the client");
  itest::Database database;
  itest::Service service(itest::ReleaseOptions(database, {{"HTTP_SEND_TIMEOUT_MS", "1000"}}));
  itest::SeedFlights(database, kFlights);

  SlowReader reader;
  ASSERT_TRUE(reader.Send(kListRequest));
  ASSERT_TRUE(reader.ReadUntil("\r\n\r\n"));
  ASSERT_TRUE(reader.WaitHungUp(std::chrono::seconds(10)))
      << "still connected 10 s into a send time-out of 1 s";
  reader.ReadToEnd();
  EXPECT_FALSE(reader.Received().ends_with(kLastChunk)) << "cut off, never completed";

  // Whoever reads gets the whole list.
  Http http(itest::kServicePort, std::chrono::seconds(30));
  const Response listing = http.Request("GET", "/flights/");
  ASSERT_EQ(listing.status, 200);
  EXPECT_EQ(itest::Json(listing.body).Size(), static_cast<unsigned>(kFlights));
  EXPECT_TRUE(service.Running());
}

}  // namespace
