#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api.hpp"
#include "long_listing.hpp"
#include "metric_value.hpp"
#include "store/row_stream.hpp"

// Listings too long for one chunk go out while they are read, in chunks; the
// answer must still be the same JSON, framed so that clients can trust it.
namespace {

using itest::Http;
using itest::OnEveryLoop;
using itest::ReleaseOptions;
using itest::Response;
using itest::SeedFlights;
using itest::SlowReader;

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

// A catalogue is read in pages of kPageRows by key: whether it ends on a
// page's edge, just past one, or with gaps in its keys, every live flight
// comes once, in key order.
TEST_F(ListingStreamTest, CataloguesOfAnyLengthListEveryLiveFlightOnce) {
  struct Case {
    std::string deleted;             // which flights are deleted for the case
    std::vector<std::uint64_t> ids;  // the live ones that remain
  };
  const auto idsWhere = [](const std::function<bool(std::uint64_t)>& live) {
    std::vector<std::uint64_t> ids;
    for (std::uint64_t id = 1; id <= kFlights; ++id) {
      if (live(id)) ids.push_back(id);
    }
    return ids;
  };
  std::vector<Case> cases;
  for (const std::uint64_t length :
       {store::kPageRows, store::kPageRows + 1, 2 * store::kPageRows, 2 * store::kPageRows + 1}) {
    cases.push_back({"id > " + std::to_string(length),
                     idsWhere([length](std::uint64_t id) { return id <= length; })});
  }
  cases.push_back({"id % 3 = 0", idsWhere([](std::uint64_t id) { return id % 3 != 0; })});
  cases.push_back({"id BETWEEN 900 AND 2100",
                   idsWhere([](std::uint64_t id) { return id < 900 || id > 2100; })});
  for (const Case& test : cases) {
    SCOPED_TRACE(test.deleted);
    database->Exec("UPDATE flights SET deleted_at = now() WHERE " + test.deleted);
    const Response listing = http.Request("GET", "/flights/");
    database->Exec("UPDATE flights SET deleted_at = NULL");
    ASSERT_EQ(listing.status, 200);
    const auto list = itest::Json(listing.body);
    ASSERT_TRUE(list.IsArray());
    ASSERT_EQ(list.Size(), test.ids.size());
    for (unsigned i = 0; i < list.Size(); ++i) ASSERT_EQ(list[i]["ID"].GetUint64(), test.ids[i]);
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

// Far more than the socket buffers between the service and a client hold:
// most of the list is still to be read when the client stops reading.
constexpr int kLargeListing = 50000;

TEST(ListingStreamFailure, ADatabaseFailureMidStreamCutsTheAnswerOff) {
  itest::Database database;
  itest::Service service(ReleaseOptions(database));
  SeedFlights(database, kLargeListing);

  SlowReader client;
  ASSERT_TRUE(client.Send("GET /flights/ HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(client.ReadUntil("\r\n\r\n")) << "the head arrives once the first chunk is ready";
  EXPECT_NE(client.Received().find("Transfer-Encoding: chunked"), std::string::npos);

  // The pages still to come cannot be read: the table is gone from its name.
  database.Exec("ALTER TABLE flights RENAME TO flights_away");
  const bool ended = client.ReadToEnd();
  database.Exec("ALTER TABLE flights_away RENAME TO flights");
  ASSERT_TRUE(ended) << "the connection ends";
  EXPECT_FALSE(client.Received().ends_with("\r\n0\r\n\r\n")) << "no last chunk";
  EXPECT_FALSE(client.Received().ends_with("]")) << "no end of the array";
  EXPECT_TRUE(service.WaitForStdout("listing cut short")) << service.Stdout();

  Http http;
  const Response after = http.Request("GET", "/flights/1");
  EXPECT_EQ(after.status, 200) << "only the listing failed";
  EXPECT_TRUE(service.Running());
}

// The pool's connections lent out or being opened, as GET /metrics counts them.
double LentConnections(Http& http) {
  return itest::MetricValue(http.Request("GET", "/metrics").body, "db_pool_connections_in_use");
}

void LookUp(Http& http) { EXPECT_EQ(http.Request("GET", "/flights/1").status, 200); }

// Between its pages a listing holds no connection, however slowly its client
// reads; a client that hangs up mid-listing leaves nothing behind.
TEST(ListingStreamHangUp, AClientStalledOrHangingUpMidListingHoldsNoConnection) {
  itest::Database database;
  itest::Service service(ReleaseOptions(database));
  SeedFlights(database, kLargeListing);
  OnEveryLoop(LookUp);  // every loop's reader open: the idle value
  Http metrics;
  const double idle = LentConnections(metrics);

  {
    SlowReader client;
    ASSERT_TRUE(client.Send("GET /flights/ HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(client.ReadUntil("\r\n\r\n"));
    EXPECT_EQ(LentConnections(metrics), idle) << "the stalled listing holds a connection";
  }  // closed with the answer unread: the server sees a reset

  EXPECT_EQ(LentConnections(metrics), idle);
  OnEveryLoop([](Http& http) {
    LookUp(http);
    const Response listing = http.Request("GET", "/flights/");
    ASSERT_EQ(listing.status, 200);
    EXPECT_EQ(itest::Json(listing.body).Size(), static_cast<unsigned>(kLargeListing));
  });
  EXPECT_TRUE(service.Running());
}

}  // namespace
