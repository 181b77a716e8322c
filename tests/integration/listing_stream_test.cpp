#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api.hpp"
#include "host/usable_cpus.hpp"
#include "metric_value.hpp"
#include "store/row_stream.hpp"

// Listings too long for one chunk go out while they are read, in chunks; the
// answer must still be the same JSON, framed so that clients can trust it.
namespace {

using itest::Http;
using itest::Response;

// Seeds flights with ids 1..count straight through SQL, far faster than the API.
void SeedFlights(itest::Database& database, int count) {
  database.Exec(
      "INSERT INTO flights (created_at, updated_at, airline, \"from\", \"to\", departure, "
      "arrival, price, seats_available) "
      "SELECT now(), now(), 'Airline ' || g, 'From ' || g % 7, 'To ' || g % 11, "
      "'2027-03-01 08:30+00'::timestamptz + g * interval '1 minute', "
      "'2027-03-01 10:45+00'::timestamptz + g * interval '1 minute', 1000 + g * 0.25, g % 300 "
      "FROM generate_series(1, " +
      std::to_string(count) + ") AS g");
}

class ListingStreamTest : public itest::ApiTest {
 protected:
  static constexpr int kFlights = 3000;

  static void SetUpTestSuite() {
    ApiTest::SetUpTestSuite();
    SeedFlights(*database, kFlights);
  }

  // The listing as the non-streamed answers give it: each flight looked up on its own.
  std::string ListingFromLookups() {
    std::string expected = "[";
    for (int id = 1; id <= kFlights; ++id) {
      const Response flight = http.Request("GET", "/flights/" + std::to_string(id));
      EXPECT_EQ(flight.status, 200);
      if (id > 1) expected += ',';
      expected += flight.body;
    }
    return expected + "]";
  }
};

TEST_F(ListingStreamTest, ChunkedListingEqualsTheFlightsOneByOneAndKeepsTheConnection) {
  const Response listing = http.Request("GET", "/flights/");
  ASSERT_EQ(listing.status, 200);
  EXPECT_EQ(listing.Header("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(listing.HasHeader("Content-Length"));
  EXPECT_EQ(listing.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_FALSE(listing.Header("X-Request-ID").empty());

  const auto list = itest::Json(listing.body);
  ASSERT_TRUE(list.IsArray());
  ASSERT_EQ(list.Size(), static_cast<unsigned>(kFlights));
  for (unsigned i = 0; i < list.Size(); ++i) ASSERT_EQ(list[i]["ID"].GetUint64(), i + 1);

  // The lookups run on the connection that carried the chunked answer.
  EXPECT_EQ(listing.body, ListingFromLookups());
}

TEST_F(ListingStreamTest, RawFramingByProtocolVersion) {
  const std::string body = http.Request("GET", "/flights/").body;

  Http http11;
  http11.SendRaw("GET /flights/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::optional<std::string> chunked = http11.ReadUntilClosed();
  ASSERT_TRUE(chunked.has_value());
  EXPECT_NE(chunked->find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_TRUE(chunked->ends_with("\r\n0\r\n\r\n"));

  // HTTP/1.0 has no chunks: the body runs to the end of the connection.
  Http http10;
  http10.SendRaw("GET /flights/ HTTP/1.0\r\n\r\n");
  const std::optional<std::string> whole = http10.ReadUntilClosed();
  ASSERT_TRUE(whole.has_value());
  const std::size_t headEnd = whole->find("\r\n\r\n");
  ASSERT_NE(headEnd, std::string::npos);
  const std::string head = whole->substr(0, headEnd + 2);
  EXPECT_TRUE(head.starts_with("HTTP/1.0 200 OK\r\n")) << head;
  EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
  EXPECT_EQ(whole->substr(headEnd + 4), body);
}

TEST_F(ListingStreamTest, ShortListingsStillCarryTheirLength) {
  database->Exec("UPDATE flights SET deleted_at = now() WHERE id > 10");
  const Response listing = http.Request("GET", "/flights/");
  database->Exec("UPDATE flights SET deleted_at = NULL");
  EXPECT_EQ(listing.status, 200);
  EXPECT_FALSE(listing.HasHeader("Transfer-Encoding"));
  EXPECT_EQ(listing.Header("Content-Length"), std::to_string(listing.body.size()));
  EXPECT_EQ(itest::Json(listing.body).Size(), 10u);
}

// A catalogue of up to a page is read in one statement, a longer one again
// row by row: either way every live flight comes once, in key order.
TEST_F(ListingStreamTest, CataloguesEitherSideOfAPageListEveryFlightOnce) {
  for (const int live : {store::kPageRows, store::kPageRows + 1}) {
    SCOPED_TRACE(live);
    database->Exec("UPDATE flights SET deleted_at = now() WHERE id > " + std::to_string(live));
    const Response listing = http.Request("GET", "/flights/");
    database->Exec("UPDATE flights SET deleted_at = NULL");
    ASSERT_EQ(listing.status, 200);
    const auto list = itest::Json(listing.body);
    ASSERT_TRUE(list.IsArray());
    ASSERT_EQ(list.Size(), static_cast<unsigned>(live));
    for (unsigned i = 0; i < list.Size(); ++i) ASSERT_EQ(list[i]["ID"].GetUint64(), i + 1);
  }
}

// Values only a row written past the service can hold have no JSON form:
// the answer fails, and the store log names the row, never an empty 200.
TEST_F(ListingStreamTest, AStoredValueNoRecordCanHoldFailsTheAnswer) {
  struct Case {
    std::string column, value, restore;
  };
  const std::vector<Case> cases = {
      {"price", "'NaN'", "1000 + id * 0.25"},
      {"price", "1e400", "1000 + id * 0.25"},
      {"created_at", "'infinity'", "now()"},
      {"updated_at", "'10000-06-01 00:00+00'", "now()"},
  };
  constexpr std::string_view kFailure = R"({"error":"Internal server error"})";
  for (const Case& test : cases) {
    SCOPED_TRACE(test.column + " = " + test.value);
    const std::string set = "UPDATE flights SET " + test.column + " = ";
    database->Exec(set + test.value + " WHERE id = 5");
    const Response lookup = http.Request("GET", "/flights/5");
    EXPECT_EQ(lookup.status, 500);
    EXPECT_EQ(lookup.body, kFailure);
    database->Exec("UPDATE flights SET deleted_at = now() WHERE id > 10");
    const Response shortListing = http.Request("GET", "/flights/");
    database->Exec("UPDATE flights SET deleted_at = NULL");
    EXPECT_EQ(shortListing.status, 500);
    EXPECT_EQ(shortListing.body, kFailure);
    EXPECT_TRUE(service->WaitForStdout("table flights, row id=5: column " + test.column))
        << service->Stdout();
    database->Exec(set + test.restore + " WHERE id = 5");
  }
  // Met after the head went out: the answer is cut off, never completed.
  database->Exec("UPDATE flights SET price = 'NaN' WHERE id = " + std::to_string(kFlights));
  Http raw;
  raw.SendRaw("GET /flights/ HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::optional<std::string> cut = raw.ReadUntilClosed();
  database->Exec("UPDATE flights SET price = 1000 + id * 0.25 WHERE id = " +
                 std::to_string(kFlights));
  ASSERT_TRUE(cut.has_value());
  EXPECT_TRUE(cut->starts_with("HTTP/1.1 200 OK\r\n")) << cut->substr(0, 200);
  EXPECT_FALSE(cut->ends_with("\r\n0\r\n\r\n"));
  EXPECT_TRUE(service->WaitForStdout("listing cut short: table flights")) << service->Stdout();
}

// A client socket with a small receive window, reading by hand.
class SlowReader {
 public:
  SlowReader() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int window = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    const timeval timeout{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(itest::kServicePort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~SlowReader() { ::close(fd_); }

  bool Send(std::string_view bytes) {
    return connected_ && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                             static_cast<ssize_t>(bytes.size());
  }
  // Reads until `text` has arrived; false when the stream ended first.
  bool ReadUntil(std::string_view text) {
    while (received_.find(text) == std::string::npos) {
      if (ReadSome() <= 0) return false;
    }
    return true;
  }
  // Reads until the stream ends; false when it is still open after the timeout.
  bool ReadToEnd() {
    for (;;) {
      const ssize_t n = ReadSome();
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
      if (n < 0) return false;
    }
  }
  const std::string& Received() const { return received_; }

 private:
  ssize_t ReadSome() {
    char scratch[4096];
    const ssize_t n = ::recv(fd_, scratch, sizeof scratch, 0);
    if (n > 0) received_.append(scratch, static_cast<std::size_t>(n));
    return n;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string received_;
};

// A quiet service (no request log) on `database`.
itest::ServiceOptions ReleaseOptions(const itest::Database& database) {
  itest::ServiceOptions options;
  options.dotenv = itest::ServiceSettings(database);
  options.environment = {{"SERVICE_MODE", "release"}};
  return options;
}

// Large enough that the result is still on its way from the server while
// every buffer between it and the client is full.
constexpr int kLargeListing = 200000;

TEST(ListingStreamFailure, ADatabaseFailureMidStreamCutsTheAnswerOff) {
  itest::Database database;
  itest::Service service(ReleaseOptions(database));
  SeedFlights(database, kLargeListing);

  SlowReader client;
  ASSERT_TRUE(client.Send("GET /flights/ HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(client.ReadUntil("\r\n\r\n")) << "the head arrives once the first chunk is ready";
  EXPECT_NE(client.Received().find("Transfer-Encoding: chunked"), std::string::npos);

  // The listing's backend is still sending rows: the client has not read them.
  std::string terminated;
  for (int attempt = 0; attempt < 50 && terminated != "t"; ++attempt) {
    const itest::Rows rows = database.Query(
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = "
        "current_database() AND pid <> pg_backend_pid() AND state = 'active' AND query LIKE "
        "'SELECT%FROM \"flights\"%'");
    if (!rows.empty()) terminated = rows[0][0];
    if (terminated != "t") std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(terminated, "t");

  ASSERT_TRUE(client.ReadToEnd()) << "the connection ends";
  EXPECT_FALSE(client.Received().ends_with("\r\n0\r\n\r\n")) << "no last chunk";
  EXPECT_FALSE(client.Received().ends_with("]")) << "no end of the array";
  EXPECT_TRUE(service.WaitForStdout("listing cut short")) << service.Stdout();

  Http http;
  const Response after = http.Request("GET", "/flights/1");
  EXPECT_EQ(after.status, 200) << "the pool replaced the broken connection";
  EXPECT_TRUE(service.Running());
}

// The pool's connections lent out or being opened, as GET /metrics counts them.
double LentConnections(Http& http) {
  return itest::MetricValue(http.Request("GET", "/metrics").body, "db_pool_connections_in_use");
}

// Runs `requests` on a fresh connection to every event loop: the service
// deals connections out to its loops in turn.
void OnEveryLoop(const std::function<void(Http&)>& requests) {
  // One loop per usable CPU, DB_POOL_SIZE being unset.
  const std::size_t loops = host::UsableCpus();
  for (std::size_t loop = 0; loop < loops; ++loop) {
    SCOPED_TRACE(loop);
    Http http(itest::kServicePort, std::chrono::seconds(30));
    requests(http);
  }
}

void LookUp(Http& http) { EXPECT_EQ(http.Request("GET", "/flights/1").status, 200); }

TEST(ListingStreamHangUp, AClientHangingUpMidListingLeavesNoConnectionLent) {
  // Far more than the socket buffers hold: the listing is still being read
  // from its connection when the client goes.
  constexpr int kFlights = 50000;
  itest::Database database;
  itest::Service service(ReleaseOptions(database));
  SeedFlights(database, kFlights);
  OnEveryLoop(LookUp);  // every loop's reader open: the idle value
  Http metrics;
  const double idle = LentConnections(metrics);

  {
    SlowReader client;
    ASSERT_TRUE(client.Send("GET /flights/ HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(client.ReadUntil("\r\n\r\n"));
    ASSERT_EQ(LentConnections(metrics), idle + 1) << "the listing holds a connection";
  }  // closed with the answer unread: the server sees a reset

  double lent = idle + 1;
  for (int attempt = 0; attempt < 100 && lent != idle; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    lent = LentConnections(metrics);
  }
  EXPECT_EQ(lent, idle) << "still lent 10 s after the client went";
  OnEveryLoop([](Http& http) {
    LookUp(http);
    const Response listing = http.Request("GET", "/flights/");
    ASSERT_EQ(listing.status, 200);
    EXPECT_EQ(itest::Json(listing.body).Size(), static_cast<unsigned>(kFlights));
  });
  EXPECT_TRUE(service.Running());
}

}  // namespace
