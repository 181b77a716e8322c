// PRIVATE_RECORDS: passengers and payments shown and recorded only for their bookings'
// owners, and for operators. Each route's answer to each kind of caller under each setting,
// on one database holding a booking of the owner's and one of another user's.

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "callers.hpp"

namespace {

using itest::Caller;
using itest::ErrorText;
using itest::Headers;
using itest::Json;
using itest::Keyed;
using itest::Response;

const itest::Vars kOpen = {};
const itest::Vars kPrivate = {{"PRIVATE_RECORDS", "on"}, {"ADMIN_EMAILS", itest::kAdminEmails}};

// Each kind of record, by its route and a body for booking `id`.
struct Kind {
  std::string route;
  std::string (*body)(const std::string& booking);
};
const std::vector<Kind> kKinds = {
    {"/passengers/",
     [](const std::string& booking) {
       return R"({"booking_id":)" + booking + R"(,"name":"P","age":30,"gender":"F"})";
     }},
    {"/transactions/",
     [](const std::string& booking) {
       return R"({"booking_id":)" + booking + R"(,"amount":10,"payment_mode":"card"})";
     }},
};

class PrivateRecordsTest : public itest::CallersTest {
 protected:
  // The owner's booking and another user's, each with a passenger and a payment.
  static void SetUpTestSuite() {
    CallersTest::SetUpTestSuite();
    const auto open = Start(kOpen);
    itest::Http http;
    const Response flight = http.Request(
        "POST", "/flights/", R"({"airline":"T","from":"A","to":"B","seats_available":9})");
    const std::string flightId = itest::IdOf(flight);
    for (const Caller caller : {Caller::Owner, Caller::User}) {
      const Response booked =
          http.Request("POST", "/bookings/", R"({"flight_id":)" + flightId + "}", AuthOf(caller));
      bookings[caller] = itest::IdOf(booked);
      for (const Kind& kind : kKinds) {
        EXPECT_EQ(http.Request("POST", kind.route, kind.body(bookings[caller])).status, 200);
      }
    }
  }

  // The bookings the records of a listing answer belong to.
  static std::set<std::string> BookingsIn(const Response& answer) {
    std::set<std::string> named;
    const auto list = Json(answer.body);
    if (!list.IsArray()) return {"not a list: " + answer.body};
    for (const auto& record : list.GetArray()) {
      named.insert(std::to_string(record["booking_id"].GetUint64()));
    }
    return named;
  }

  static std::string TableOf(const Kind& kind) {
    return kind.route.substr(1, kind.route.size() - 2);
  }

  inline static std::map<Caller, std::string> bookings;
};

TEST_F(PrivateRecordsTest, OpenByDefault) {
  Serve(kOpen);
  for (const Caller caller : {Caller::None, Caller::BadToken, Caller::User, Caller::Owner,
                              Caller::Operator, Caller::FormerOperator}) {
    SCOPED_TRACE(itest::NameOf(caller));
    for (const Kind& kind : kKinds) {
      SCOPED_TRACE(kind.route);
      const Headers auth = AuthOf(caller);
      EXPECT_EQ(BookingsIn(client->Request("GET", kind.route, "", auth)),
                (std::set{bookings[Caller::Owner], bookings[Caller::User]}));
      EXPECT_EQ(BookingsIn(client->Request(
                    "GET", kind.route + "?booking_id=" + bookings[Caller::Owner], "", auth)),
                std::set{bookings[Caller::Owner]});
      const Response created =
          client->Request("POST", kind.route, kind.body(bookings[Caller::Owner]), auth);
      EXPECT_EQ(created.status, 200) << created.body;
    }
  }
}

TEST_F(PrivateRecordsTest, PrivateToOwnersAndOperators) {
  Serve(kPrivate);
  const std::string own = bookings[Caller::Owner];
  const std::string others = bookings[Caller::User];
  struct Case {
    Caller caller;
    int status;                     // of every answer below, but for the record's
    std::string error;              // the refusal's text
    std::set<std::string> listed;   // the bookings GET lists records of
    std::set<std::string> ofOwner;  // the same with ?booking_id=<the owner's>
    int recorded;                   // POST against the owner's booking
  };
  const std::vector<Case> cases = {
      {Caller::None, 401, itest::kNoHeader, {}, {}, 401},
      {Caller::BadToken, 401, itest::kBadToken, {}, {}, 401},
      {Caller::User, 200, "", {others}, {}, 404},
      {Caller::Owner, 200, "", {own}, {own}, 200},
      {Caller::Operator, 200, "", {own, others}, {own}, 200},
      {Caller::FormerOperator, 200, "", {}, {}, 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(itest::NameOf(c.caller));
    const Headers auth = AuthOf(c.caller);
    for (const Kind& kind : kKinds) {
      SCOPED_TRACE(kind.route);
      const Response all = client->Request("GET", kind.route, "", auth);
      const Response ofOwner = client->Request("GET", kind.route + "?booking_id=" + own, "", auth);
      const std::string before = Scalar("SELECT count(*) FROM " + TableOf(kind));
      const Response created = client->Request("POST", kind.route, kind.body(own), auth);
      for (const Response* answer : {&all, &ofOwner}) {
        EXPECT_EQ(answer->status, c.status) << answer->body;
        EXPECT_EQ(ErrorText(*answer), c.error);
      }
      if (c.status == 200) {
        EXPECT_EQ(BookingsIn(all), c.listed);
        EXPECT_EQ(BookingsIn(ofOwner), c.ofOwner);
      }
      EXPECT_EQ(created.status, c.recorded) << created.body;
      EXPECT_EQ(ErrorText(created), c.recorded == 404 ? "Booking not found" : c.error);
      EXPECT_EQ(Scalar("SELECT count(*) FROM " + TableOf(kind)),
                std::to_string(std::stoll(before) + (c.recorded == 200 ? 1 : 0)));
    }
  }
}

// The owner's pages hold the owner's records alone, and the Link leads through all of them.
TEST_F(PrivateRecordsTest, PagesHoldOnlyTheCallersRecords) {
  Serve(kPrivate);
  const std::string own = bookings[Caller::Owner];
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.route);
    std::string target = kind.route + "?limit=1";
    std::size_t records = 0;
    for (int pages = 0; !target.empty() && pages < 100; ++pages) {
      const Response page = client->Request("GET", target, "", AuthOf(Caller::Owner));
      ASSERT_EQ(page.status, 200) << page.body;
      const std::set<std::string> named = BookingsIn(page);
      EXPECT_TRUE(named.empty() || named == std::set{own}) << page.body;
      records += Json(page.body).GetArray().Size();
      const std::string link = page.Header("Link");
      target = link.empty() ? "" : link.substr(1, link.find('>') - 1);
    }
    EXPECT_TRUE(target.empty());
    EXPECT_EQ(std::to_string(records),
              Scalar("SELECT count(*) FROM " + TableOf(kind) + " WHERE booking_id = " + own));
    EXPECT_GE(records, 1U);
  }
}

// A cancelled booking takes no record, as before, and another's still reads as missing;
// cancellation and search answer as they do with the records open.
TEST_F(PrivateRecordsTest, CancellationAndSearchAnswerAsBefore) {
  Serve(kPrivate);
  const Response flights = client->Request("GET", "/flights/?from=A", "");
  ASSERT_EQ(flights.status, 200);
  const auto found = Json(flights.body);
  ASSERT_TRUE(found.IsArray() && !found.Empty()) << flights.body;
  const std::string flight = std::to_string(found[0]["ID"].GetUint64());
  const Response booked = client->Request("POST", "/bookings/", R"({"flight_id":)" + flight + "}",
                                          AuthOf(Caller::Owner));
  const std::string booking = itest::IdOf(booked);
  ASSERT_FALSE(booking.empty()) << booked.body;
  EXPECT_EQ(client->Request("DELETE", "/bookings/" + booking, "", AuthOf(Caller::Owner)).status,
            200);
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.route);
    const Response own =
        client->Request("POST", kind.route, kind.body(booking), AuthOf(Caller::Owner));
    EXPECT_EQ(own.status, 409);
    EXPECT_EQ(ErrorText(own), "Booking is cancelled");
    const Response others =
        client->Request("POST", kind.route, kind.body(booking), AuthOf(Caller::User));
    EXPECT_EQ(others.status, 404);
    EXPECT_EQ(ErrorText(others), "Booking not found");
  }
}

// Under PRIVATE_RECORDS a key is the caller's own: another caller's request with it runs as
// new, or is answered as its booking deserves, and never replays or blocks the first.
TEST_F(PrivateRecordsTest, KeysAreEachCallersOwn) {
  Serve(kPrivate);
  const std::string own = bookings[Caller::Owner];
  const std::string others = bookings[Caller::User];
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.route);
    const std::string key = "records-key" + kind.route;
    const Response original =
        client->Request("POST", kind.route, kind.body(own), Keyed(key, AuthOf(Caller::Owner)));
    ASSERT_EQ(original.status, 200) << original.body;
    struct Case {
      Caller caller;
      std::string booking;
      int status;
    };
    // A refusal keeps no key, so the user's next request with it runs.
    for (const Case& c : std::vector<Case>{
             {Caller::User, own, 404}, {Caller::User, others, 200}, {Caller::Operator, own, 200}}) {
      SCOPED_TRACE(itest::NameOf(c.caller));
      const Response answer =
          client->Request("POST", kind.route, kind.body(c.booking), Keyed(key, AuthOf(c.caller)));
      EXPECT_EQ(answer.status, c.status) << answer.body;
      EXPECT_FALSE(answer.HasHeader(itest::kReplayedHeader));
      EXPECT_NE(answer.body, original.body);
    }
    const Response again =
        client->Request("POST", kind.route, kind.body(own), Keyed(key, AuthOf(Caller::Owner)));
    EXPECT_EQ(again.Header(itest::kReplayedHeader), "true");
    EXPECT_EQ(again.body, original.body);
  }
}

// A key kept while the records were open is not the one looked for while they are private,
// nor the other way round: each setting replays only its own.
TEST_F(PrivateRecordsTest, AKeyIsReplayedOnlyUnderTheSettingThatKeptIt) {
  const std::string own = bookings[Caller::Owner];
  const Headers owner = AuthOf(Caller::Owner);
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.route);
    const std::string key = "across-settings" + kind.route;
    Serve(kOpen);
    const Response open = client->Request("POST", kind.route, kind.body(own), Keyed(key, owner));
    ASSERT_EQ(open.status, 200) << open.body;
    Serve(kPrivate);
    const Response closed = client->Request("POST", kind.route, kind.body(own), Keyed(key, owner));
    ASSERT_EQ(closed.status, 200) << closed.body;
    EXPECT_FALSE(closed.HasHeader(itest::kReplayedHeader));
    EXPECT_NE(itest::IdOf(closed), itest::IdOf(open));
    for (const auto& [settings, kept] : {std::pair{kOpen, open}, std::pair{kPrivate, closed}}) {
      Serve(settings);
      const Response again = client->Request("POST", kind.route, kind.body(own), Keyed(key, owner));
      EXPECT_EQ(again.Header(itest::kReplayedHeader), "true");
      EXPECT_EQ(again.body, kept.body);
    }
  }
}

}  // namespace
