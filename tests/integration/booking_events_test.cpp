// GET /bookings/:id/events and the log behind it: every change of a booking appends one event
// in the change's own transaction, with the booking as GET /bookings/:id answers it after that
// commit, versions 1, 2, 3, ... per booking, and the caller whose token was checked.

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api.hpp"

namespace {

using itest::Attempt;
using itest::ErrorText;
using itest::Http;
using itest::IdOf;
using itest::Json;
using itest::Response;

// Pay and AddPassenger send no token, which is why the events they cause are expected without an
// actor, while booking and cancelling go out with the owner's.
class BookingEventsTest : public itest::ApiTest {
 protected:
  Account User() { return NewAccount("events" + std::to_string(++accounts) + "@example.com"); }

  // The query is appended as it stands, so a caller passes it with its question mark, as in
  // "?after=3".
  Response Events(const Account& account, const std::string& booking,
                  const std::string& query = "") {
    return http.Request("GET", "/bookings/" + booking + "/events" + query, {}, account.auth);
  }

  // What GET /bookings/:id answers now, as JSON text.
  std::string BookingNow(const Account& account, const std::string& booking) {
    const Response response = http.Request("GET", "/bookings/" + booking, {}, account.auth);
    // A check that fails here doesn't end the test: the error body is returned and then fails the
    // comparison with the event's booking as well.
    EXPECT_EQ(response.status, 200) << response.body;
    return response.body;
  }

  // The id goes into the body without quotes, as a JSON number, so it must be the plain digits
  // that IdOf gives.
  Response Pay(const std::string& booking) {
    return Post("/transactions/",
                R"({"booking_id":)" + booking + R"(,"amount":12.5,"payment_mode":"card"})");
  }

  Response AddPassenger(const std::string& booking) {
    return Post("/passengers/",
                R"({"booking_id":)" + booking + R"(,"name":"Ada","age":36,"gender":"f"})");
  }

  // The text of a JSON value, written back compactly.
  static std::string Text(const rapidjson::Value& value) {
    // Takes a value from inside a larger document, such as an event's booking. The writer adds no
    // whitespace and keeps members in their order, so two texts are equal only when members,
    // values and order all agree.
    rapidjson::Document copy;
    copy.CopyFrom(value, copy.GetAllocator());
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    copy.Accept(writer);
    return buffer.GetString();
  }
  // Parsing and writing back removes differences in whitespace, so a raw response body can be
  // compared with the Text of a value nested in an event.
  static std::string Normalized(const std::string& text) { return Text(Json(text)); }

  // The record of `answer` (a POST's), as its list reads it back from the table: an answer
  // gives its times to the nanosecond, the table keeps microseconds.
  std::string AsStored(const std::string& list, const Response& answer) {
    // The list is asked without a token, and its target has to include the filter that leads to
    // the booking's records, such as "/passengers/?booking_id=7".
    const Response listed = http.Request("GET", list);
    const std::uint64_t id = Json(answer.body)["ID"].GetUint64();
    const auto records = Json(listed.body);
    for (const auto& record : records.GetArray()) {
      if (record["ID"].GetUint64() == id) return Text(record);
    }
    // The empty text returned after this failure can't equal the text of any record, so the later
    // comparison fails too instead of passing by accident.
    ADD_FAILURE() << "record " << id << " not in " << list;
    return "";
  }

  // Counts the events of all bookings in the table, so it's of use only as a before and after pair
  // around the change under test.
  std::string EventCount() { return Scalar("SELECT count(*) FROM booking_events"); }

  // Static because GoogleTest makes a new fixture object for each test; an ordinary member would
  // start again at 0 and repeat the addresses.
  static inline int accounts = 0;
};

// One booking's life, step by step: each step's events, in version order, carry the booking
// as GET /bookings/:id answered right after it and the record the step answered with.
TEST_F(BookingEventsTest, EveryStepOfABookingIsItsEventsInVersionOrder) {
  const Account owner = User();
  const std::string flight = NewFlight(5);
  // One step may cause several events. They share a single booking text, because they are expected
  // to show the booking as the whole step left it.
  struct Step {
    std::vector<std::string> types;
    std::string booking;  // GET /bookings/:id after the step
    std::string record;   // the step's answer when it made a record
  };
  std::vector<Step> steps;
  const Response booked = Post("/bookings/", R"({"flight_id":)" + flight + "}", owner.auth);
  ASSERT_EQ(booked.status, 200) << booked.body;
  const std::string booking = IdOf(booked);
  // The booking has to be read before the next step changes it. A snapshot taken later would
  // already show the passenger or the payments and no longer match this event.
  steps.push_back({{"booking.created"}, BookingNow(owner, booking), ""});
  const Response passenger = AddPassenger(booking);
  ASSERT_EQ(passenger.status, 200) << passenger.body;
  steps.push_back({{"passenger.added"},
                   BookingNow(owner, booking),
                   AsStored("/passengers/?booking_id=" + booking, passenger)});
  // Two payments, so that the cancellation has two to refund and the order of several events from
  // one change is covered.
  for (int i = 0; i < 2; ++i) {
    const Response paid = Pay(booking);
    ASSERT_EQ(paid.status, 200) << paid.body;
    steps.push_back({{"payment.recorded"},
                     BookingNow(owner, booking),
                     AsStored("/transactions/?booking_id=" + booking, paid)});
  }
  const Response cancelled = http.Request("DELETE", "/bookings/" + booking, {}, owner.auth);
  ASSERT_EQ(cancelled.status, 200) << cancelled.body;
  // The cancellation comes first, then one refund per payment. With the steps before it the
  // versions are 1 created, 2 passenger, 3 and 4 payments, 5 cancelled, 6 and 7 refunded.
  steps.push_back({{"booking.cancelled", "payment.refunded", "payment.refunded"},
                   BookingNow(owner, booking),
                   ""});

  const Response history = Events(owner, booking);
  ASSERT_EQ(history.status, 200) << history.body;
  // All seven events fit on one page without a limit in the query, so there's no next page to link
  // to.
  EXPECT_EQ(history.Header("Link"), "");
  const auto events = Json(history.body);
  ASSERT_TRUE(events.IsArray());
  // Runs on across the steps rather than restarting in each, since versions count through the
  // whole life of the booking.
  rapidjson::SizeType index = 0;
  std::vector<std::string> ids;
  for (const Step& step : steps) {
    for (const std::string& type : step.types) {
      // Stops the test before an index past the end, which rapidjson doesn't allow, when fewer
      // events came back than the steps call for.
      ASSERT_LT(index, events.Size()) << history.body;
      const auto& event = events[index];
      // Raised before the checks so that it equals the expected version from here on: the event at
      // position 0 must have version 1.
      ++index;
      // Prints the whole event with any failure below, as the checks alone don't tell which of the
      // seven was wrong.
      SCOPED_TRACE(Text(event));
      EXPECT_EQ(event["type"].GetString(), type);
      ids.emplace_back(event["id"].GetString());
      EXPECT_TRUE(event["timestamp"].IsString());
      const auto& data = event["data"];
      EXPECT_EQ(std::to_string(data["booking_id"].GetUint64()), booking);
      EXPECT_EQ(data["version"].GetUint64(), index);
      // For the three events of the cancellation this is the same text each time: the first
      // already shows the booking as it is after the refunds.
      EXPECT_EQ(Text(data["booking"]), Normalized(step.booking));
      if (type == "passenger.added") {
        EXPECT_EQ(Text(data["passenger"]), step.record);
      }
      if (type == "payment.recorded") {
        EXPECT_EQ(Text(data["transaction"]), step.record);
      }
      if (type == "payment.refunded") {
        // Only the status is compared, because the cancelling step answers with no payment record
        // that could be held against the event.
        EXPECT_STREQ(data["transaction"]["status"].GetString(), "refunded");
      }
      if (type.starts_with("booking.")) {
        // Events about the booking itself carry no other record, so a reader can tell from the
        // members present what else changed.
        EXPECT_FALSE(data.HasMember("transaction"));
        EXPECT_FALSE(data.HasMember("passenger"));
      }
    }
  }
  // The loop only proves that the expected events are there; this catches extra ones at the end.
  EXPECT_EQ(index, events.Size()) << history.body;
  // std::unique drops only neighbours that are equal, so the ids need sorting first for a repeat
  // anywhere in the list to show.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end()) << "event ids repeat";

  // The caller whose token was checked; the open routes of passengers and payments have none.
  const auto actors = database->Query(
      "SELECT type, coalesce(actor::text, 'none') FROM booking_events WHERE booking_id = " +
      booking + " ORDER BY version");
  // Seven rows are required before the loop, which uses the row number as an index into the seven
  // expected actors.
  ASSERT_EQ(actors.size(), 7U);
  const std::string user = std::to_string(owner.id);
  // By version: the owner created the booking, the passenger and both payments came without a
  // token, and the cancellation and its two refunds belong to the owner who sent the DELETE.
  const std::vector<std::string> expected{user, "none", "none", "none", user, user, user};
  for (std::size_t i = 0; i < actors.size(); ++i) {
    EXPECT_EQ(actors[i][1], expected[i]) << actors[i][0] << " at version " << i + 1;
  }
}

TEST_F(BookingEventsTest, PagesByVersionWithALink) {
  const Account owner = User();
  const std::string booking = Book(owner, NewFlight(5));
  // With the event of the booking itself this makes five versions, an odd number, so pages of two
  // end in a short one: 1 and 2, 3 and 4, then 5.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(AddPassenger(booking).status, 200);
  std::vector<std::uint64_t> versions;
  std::string target = "/bookings/" + booking + "/events?limit=2";
  // An empty target ends the walk after the last page. The limit of ten keeps a link that leads
  // back to an earlier page from looping forever.
  for (int pages = 0; !target.empty() && pages < 10; ++pages) {
    const Response page = http.Request("GET", target, {}, owner.auth);
    ASSERT_EQ(page.status, 200) << page.body;
    const auto events = Json(page.body);
    for (const auto& event : events.GetArray()) {
      versions.push_back(event["data"]["version"].GetUint64());
    }
    const std::string link = page.Header("Link");
    // Cuts out the target between the angle brackets. For a header starting "</a>" the '>' is at
    // 3, so two characters from position 1 are taken, "/a".
    target = link.empty() ? "" : link.substr(1, link.find('>') - 1);
  }
  EXPECT_EQ(versions, (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
  // The bound is exclusive: after=3 starts at version 4 and leaves two of the five events.
  const auto after = Json(Events(owner, booking, "?after=3").body);
  ASSERT_EQ(after.Size(), 2U);
  EXPECT_EQ(after[0]["data"]["version"].GetUint64(), 4U);
}

TEST_F(BookingEventsTest, RefusesWhatGetBookingRefuses) {
  const Account owner = User();
  const Account other = User();
  const std::string booking = Book(owner, NewFlight(5));
  struct Case {
    const Account* caller;
    std::string target;
    int status;
    std::string error;
  };
  // A booking of someone else, an id that doesn't exist and one that is no number all get the same
  // answer. Limits start at 1, and a negative "after" is refused rather than read as the
  // beginning.
  const std::vector<Case> cases{
      {&other, "/bookings/" + booking + "/events", 404, "Booking not found"},
      {&owner, "/bookings/999999/events", 404, "Booking not found"},
      {&owner, "/bookings/abc/events", 404, "Booking not found"},
      {&owner, "/bookings/" + booking + "/events?limit=0", 400, "Invalid limit"},
      {&owner, "/bookings/" + booking + "/events?limit=x", 400, "Invalid limit"},
      {&owner, "/bookings/" + booking + "/events?after=-1", 400, "Invalid after"},
  };
  for (const Case& c : cases) {
    const Response response = http.Request("GET", c.target, {}, c.caller->auth);
    EXPECT_EQ(response.status, c.status) << c.target << ": " << response.body;
    EXPECT_EQ(ErrorText(response), c.error) << c.target;
    // What GET /bookings/:id answers for the same booking and caller.
    if (c.status == 404) {
      // Drops the 7 characters of "/events", turning "/bookings/abc/events" into "/bookings/abc".
      // This works because the targets that expect 404 carry no query.
      const std::string bookingTarget = c.target.substr(0, c.target.size() - 7);
      EXPECT_EQ(http.Request("GET", bookingTarget, {}, c.caller->auth).status, 404);
    }
  }
  // Without a token the answer is 401 even though the booking exists.
  EXPECT_EQ(http.Request("GET", "/bookings/" + booking + "/events").status, 401);
}

// Payments of one booking at once: each commit takes the next version, none is skipped or
// repeated, and none deadlocks on the booking's row.
TEST_F(BookingEventsTest, ConcurrentPaymentsTakeVersionsWithoutGaps) {
  const Account owner = User();
  const std::string booking = Book(owner, NewFlight(5));
  constexpr int kThreads = 8;
  constexpr int kEach = 5;
  // One slot per thread, sized before the threads start, so no two threads write the same element
  // and no lock is needed.
  std::vector<int> ok(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, because the loop changes its variable while earlier
    // threads are still running.
    threads.emplace_back([&, t] {
      Http client(itest::kServicePort, std::chrono::seconds(10));
      for (int i = 0; i < kEach; ++i) {
        const Response paid =
            Attempt(client, "POST", "/transactions/",
                    R"({"booking_id":)" + booking + R"(,"amount":1,"payment_mode":"card"})", {});
        ok[t] += paid.status == 200 ? 1 : 0;
      }
    });
  }
  // Both the counters and the table are read only after every thread has ended; before that the
  // numbers could still move.
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(ok[t], kEach) << "thread " << t;
  const auto versions = database->Query(
      "SELECT count(*), min(version), max(version), count(DISTINCT version) FROM booking_events "
      "WHERE booking_id = " +
      booking);
  // 8 threads with 5 payments each, plus the event of the booking itself, make 41.
  const std::string total = std::to_string(kThreads * kEach + 1);
  // Together the four numbers leave no room for a gap or a repeat: 41 rows with 41 different
  // versions between 1 and 41 must be 1, 2, 3 up to 41.
  EXPECT_EQ(versions[0], (std::vector<std::string>{total, "1", total, total}));
}

// A trigger that fails the event fails the change, and one that fails the change after its
// event was written takes the event with it.
TEST_F(BookingEventsTest, NoChangeWithoutItsEventNorEventWithoutItsChange) {
  SKIP_VIA_CLUSTER("the test installs failing triggers on the cluster's database");
  const Account owner = User();
  const std::string flight = NewFlight(5);
  // Both cases name their function fail_now, so the drop of one has to run before the install of
  // the next.
  struct Case {
    std::string name;
    std::string install;
    std::string drop;
  };
  const std::vector<Case> cases{
      {"the event fails",
       "CREATE FUNCTION fail_now() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE "
       "EXCEPTION 'refused'; END $$; CREATE TRIGGER fail_event BEFORE INSERT ON booking_events "
       "FOR EACH ROW EXECUTE FUNCTION fail_now()",
       "DROP TRIGGER fail_event ON booking_events; DROP FUNCTION fail_now()"},
      // Deferred like the log's own trigger and named after it, so it fires after the event
      // was written, at the commit.
      {"the change fails after its event",
       "CREATE FUNCTION fail_now() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE "
       "EXCEPTION 'refused'; END $$; CREATE CONSTRAINT TRIGGER zz_fail_change AFTER INSERT ON "
       "bookings DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION fail_now()",
       "DROP TRIGGER zz_fail_change ON bookings; DROP FUNCTION fail_now()"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted anew in each round and compared as a difference, since other tests may have left
    // bookings and events in the same database.
    const std::string bookings = Scalar("SELECT count(*) FROM bookings");
    const std::string events = EventCount();
    database->Exec(c.install);
    const Response refused = Post("/bookings/", R"({"flight_id":)" + flight + "}", owner.auth);
    // Removed before any check and straight after the request, so that a failing check can't leave
    // the trigger behind to refuse later bookings.
    database->Exec(c.drop);
    EXPECT_EQ(refused.status, 500) << refused.body;
    EXPECT_EQ(Scalar("SELECT count(*) FROM bookings"), bookings);
    EXPECT_EQ(EventCount(), events);
    // The seat is part of the same transaction: a refused booking must leave all 5, not 4.
    EXPECT_EQ(Seats(flight), "5");
  }
  // And with nothing failing, both.
  Book(owner, flight);
  // Going through the flight counts only this test's events. The flight is new and just one
  // booking of it succeeded, so a leftover from the refused attempts would make the number larger
  // than 1.
  EXPECT_EQ(Scalar("SELECT count(*) FROM booking_events e JOIN bookings b ON b.id = e.booking_id "
                   "WHERE b.flight_id = " +
                   flight),
            "1");
}

TEST_F(BookingEventsTest, ChangesOfFlightsWriteNoEvent) {
  // Nobody has booked this flight, so the test covers changes of the flight alone.
  const std::string flight = NewFlight(5);
  const std::string before = EventCount();
  EXPECT_EQ(http.Request("PUT", "/flights/" + flight, R"({"price": 120})").status, 200);
  EXPECT_EQ(http.Request("DELETE", "/flights/" + flight).status, 200);
  EXPECT_EQ(EventCount(), before);
}

}  // namespace

namespace {

using itest::IdOf;
using itest::Json;
using itest::Response;

// Holds: made held, confirmed by the payment that completes them, expired by the sweep.
class HoldEventsTest : public itest::ApiTest {
 protected:
  // Runs once before the first test of this class and starts a service of its own, since these
  // tests need a short hold of 3 seconds. The database comes first because the service's settings
  // are made from it.
  static void SetUpTestSuite() {
    database = std::make_unique<itest::Database>();
    itest::ServiceOptions options;
    options.dotenv = ServiceSettings(*database);
    (*options.dotenv)["HOLD_SECONDS"] = "3";
    options.environment = {{"SERVICE_MODE", "release"}};
    service = std::make_unique<itest::Service>(options);
  }

  std::string Hold(const Account& user, const std::string& flight) {
    const Response held =
        Post("/bookings/", R"({"flight_id":)" + flight + R"(,"hold":true})", user.auth);
    // A function that returns a value can't use ASSERT, so a refused hold is reported here and the
    // test goes on.
    EXPECT_EQ(held.status, 200) << held.body;
    return IdOf(held);
  }
  // The amount is chosen by the caller, because the tests depend on whether the payments add up to
  // the flight's price of 100.
  Response Pay(const std::string& booking, int amount) {
    return Post("/transactions/", R"({"booking_id":)" + booking + R"(,"amount":)" +
                                      std::to_string(amount) + R"(,"payment_mode":"card"})");
  }
  std::string Now(const Account& user, const std::string& booking) {
    return Normalized(http.Request("GET", "/bookings/" + booking, {}, user.auth).body);
  }
  // Brings the answer of GET /bookings/:id into the same compact form that History writes for the
  // booking inside an event.
  static std::string Normalized(const std::string& text) {
    const auto document = Json(text);
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    document.Accept(writer);
    return buffer.GetString();
  }
  // The booking's events as "type" and their booking as text, in version order.
  std::vector<std::pair<std::string, std::string>> History(const Account& user,
                                                           const std::string& booking) {
    // Reads a single page and follows no link, so it suits the short histories of these tests.
    const auto events =
        Json(http.Request("GET", "/bookings/" + booking + "/events", {}, user.auth).body);
    std::vector<std::pair<std::string, std::string>> history;
    std::uint64_t version = 0;
    for (const auto& event : events.GetArray()) {
      // Versions are checked on the way, 1 for the first event and one more for each after it, so
      // callers compare only types and bookings.
      EXPECT_EQ(event["data"]["version"].GetUint64(), ++version);
      rapidjson::StringBuffer buffer;
      rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
      event["data"]["booking"].Accept(writer);
      history.emplace_back(event["type"].GetString(), buffer.GetString());
    }
    return history;
  }
  // The fixed price makes the payments easy to follow: 40 leaves a hold open, 40 and 60 complete
  // it.
  std::string NewPricedFlight() {
    const Response created =
        Post("/flights/", R"({"airline":"T","price":100,"seats_available":5})");
    EXPECT_EQ(created.status, 200) << created.body;
    return IdOf(created);
  }
};

TEST_F(HoldEventsTest, AHoldIsHeldThenItsCompletingPaymentThenConfirmed) {
  const Account user = NewAccount("hold-events@example.com");
  const std::string booking = Hold(user, NewPricedFlight());
  // Taken before any payment, to be compared with the first event at the end.
  const std::string held = Now(user, booking);
  EXPECT_NE(held.find("\"expires_at\""), std::string::npos) << held;
  // 40 of 100 doesn't complete the hold. This payment and the next have to arrive within the 3
  // seconds of the hold, or it could expire first.
  ASSERT_EQ(Pay(booking, 40).status, 200);
  const std::string partlyPaid = Now(user, booking);
  // 40 and 60 reach the price of 100, so this request causes two events, the payment and the
  // confirmation.
  ASSERT_EQ(Pay(booking, 60).status, 200);
  const std::string confirmed = Now(user, booking);
  ASSERT_NE(confirmed.find("\"status\":\"confirmed\""), std::string::npos) << confirmed;
  // The completing payment and the confirmation commit together: both carry the booking as
  // that commit left it.
  const std::vector<std::pair<std::string, std::string>> expected{{"booking.held", held},
                                                                  {"payment.recorded", partlyPaid},
                                                                  {"payment.recorded", confirmed},
                                                                  {"booking.confirmed", confirmed}};
  EXPECT_EQ(History(user, booking), expected);
}

TEST_F(HoldEventsTest, AnExpiryIsTheServicesOwnWorkAndItsRefundsFollowIt) {
  const Account user = NewAccount("hold-expiry@example.com");
  const std::string booking = Hold(user, NewPricedFlight());
  const std::string held = Now(user, booking);
  // Less than the price, so the booking remains a hold that can expire, yet there is money to give
  // back when it does.
  ASSERT_EQ(Pay(booking, 40).status, 200);
  const std::string partlyPaid = Now(user, booking);
  // Asks the table directly, so the wait ends on the logged event itself and not on the status of
  // the booking.
  const auto expiredLogged = [&] {
    return Scalar(
               "SELECT count(*) FROM booking_events WHERE type = 'booking.expired' AND "
               "booking_id = " +
               booking) == "1";
  };
  // Looks every 100 milliseconds for up to 15 seconds, which leaves ample time beyond the 3
  // seconds of the hold.
  for (int i = 0; i < 150 && !expiredLogged(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Tells a wait that ran out from one that succeeded; without the event the checks below would
  // mean nothing.
  ASSERT_TRUE(expiredLogged());
  const std::string expired = Now(user, booking);
  ASSERT_NE(expired.find("\"status\":\"expired\""), std::string::npos) << expired;
  // The expiry comes before its refund, and both carry the booking as it reads after the expiry.
  const std::vector<std::pair<std::string, std::string>> expected{{"booking.held", held},
                                                                  {"payment.recorded", partlyPaid},
                                                                  {"booking.expired", expired},
                                                                  {"payment.refunded", expired}};
  EXPECT_EQ(History(user, booking), expected);
  // No caller asked for the expiry, so its actor is null, which coalesce turns into a word that
  // can be compared.
  EXPECT_EQ(Scalar("SELECT coalesce(actor::text, 'none') FROM booking_events WHERE type = "
                   "'booking.expired' AND booking_id = " +
                   booking),
            "none");
  // The same booking's first event still names the user who made the hold, so the missing actor
  // above belongs to the expiry alone.
  EXPECT_EQ(Scalar("SELECT actor FROM booking_events WHERE type = 'booking.held' AND "
                   "booking_id = " +
                   booking),
            std::to_string(user.id));
}

}  // namespace
