// Holds: POST /bookings/ with "hold": true takes the seat until it is paid (POST /transactions/)
// or its time passes, when the seat goes back by itself. Here the sweep is off, so that every
// expiry seen is one the requests made themselves; a hold's time is made to pass by moving its
// expires_at back, as the database's clock judges it.

#include <signal.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include "api.hpp"
#include "metric_value.hpp"
#include "second_host.hpp"

namespace {

using namespace std::chrono_literals;
using itest::Attempt;
using itest::ErrorText;
using itest::Headers;
using itest::IdOf;
using itest::Json;
using itest::Keyed;
using itest::Response;

// Three fixtures drive the service over HTTP and compare its answers with what the database
// stores. HoldsTest brings a booking into a state by paying, cancelling or backdating it, then
// checks the answer, the stored status, the payments and the seats. HoldSweepTest and
// HoldServicesTest leave HOLD_SWEEPER unset, use one-second holds and poll until the holds are
// gone. The first two share one database and service across a suite, so their tests work on
// accounts and flights of their own; the third makes a database per test. The seat checks rest on
// one rule: free seats plus confirmed and held bookings equal the initial count.
constexpr int kHoldsPerUser = 3;

// A connection of a test thread's own to the service's database.
class OwnConnection {
 public:
  // Opens the connection with the same settings the service gets. A failed connection does not
  // throw: Value then gives an empty string, which the storm's sampler counts as a disagreement.
  explicit OwnConnection(const itest::Database& database) {
    const itest::Vars settings = itest::ServiceSettings(database);
    const char* keys[] = {"host", "port", "user", "password", "dbname", nullptr};
    // The order must match keys, since libpq pairs the two arrays by position. The strings are
    // kept in a local array so that the c_str() pointers taken from them stay valid until the
    // connect call returns.
    const std::string values[] = {settings.at("DB_HOST"), settings.at("DB_PORT"),
                                  settings.at("DB_USER"), settings.at("DB_PASSWORD"),
                                  settings.at("DB_NAME")};
    const char* pointers[] = {values[0].c_str(), values[1].c_str(), values[2].c_str(),
                              values[3].c_str(), values[4].c_str(), nullptr};
    // Both arrays end in a null entry, which is how libpq finds their length. The final 0 makes it
    // take dbname as a plain name instead of expanding it as a connection string.
    connection_ = PQconnectdbParams(keys, pointers, 0);
  }
  // libpq wants PQfinish even for a connection that failed to open, so there is no status check
  // here.
  ~OwnConnection() { PQfinish(connection_); }
  OwnConnection(const OwnConnection&) = delete;
  OwnConnection& operator=(const OwnConnection&) = delete;

  // The first value of the statement's result; empty when it has none or failed.
  std::string Value(const std::string& sql) {
    // PQexec can return null; PQresultStatus reads that as a fatal error and PQclear ignores it,
    // so no separate check is needed. A statement that returns no rows, such as a plain UPDATE,
    // gives the empty string too.
    PGresult* result = PQexec(connection_, sql.c_str());
    std::string value;
    if (PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) > 0) {
      // PQgetvalue points into the result's own memory, so the text is copied before PQclear
      // releases it.
      value = PQgetvalue(result, 0, 0);
    }
    PQclear(result);
    return value;
  }

 private:
  PGconn* connection_ = nullptr;
};
// The time a hold is expected to last when no HOLD_SECONDS is set, as in HoldsTest. It has to
// follow the service's default if that changes.
constexpr int kHoldSeconds = 900;

class HoldsTest : public itest::ApiTest {
 protected:
  // Runs once for the suite. The database has to exist before ServiceSettings can name it, and it
  // stays in the static member for the tests to inspect while the service uses it.
  static void SetUpTestSuite() {
    database = std::make_unique<itest::Database>();
    itest::ServiceOptions options;
    options.dotenv = ServiceSettings(*database);
    (*options.dotenv)["HOLD_SWEEPER"] = "off";
    (*options.dotenv)["HOLDS_PER_USER"] = std::to_string(kHoldsPerUser);
    options.environment = {{"SERVICE_MODE", "release"}};
    // The options keep awaitListening at true, so the constructor waits for the service to accept
    // connections before the first test sends anything.
    service = std::make_unique<itest::Service>(options);
  }

  Account User() { return NewAccount("hold" + std::to_string(++accounts) + "@example.com"); }

  // A flight with `seats` seats at price 100.
  std::string PricedFlight(int seats, const std::string& price = "100") {
    // The price is pasted into the JSON as text, so "149.5" arrives as a number written exactly
    // that way.
    const Response response =
        Post("/flights/", R"({"airline":"T","price":)" + price + R"(,"seats_available":)" +
                              std::to_string(seats) + "}");
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_EQ(response.status, 200) << response.body;
    return std::to_string(Json(response.body)["ID"].GetUint64());
  }

  // Takes the headers by value so that the account's own can be appended to the caller's, for
  // instance to an idempotency key from Keyed. It returns the raw answer, so callers can check
  // refusals as well.
  Response Hold(const Account& account, const std::string& flight, Headers headers = {}) {
    headers.insert(headers.end(), account.auth.begin(), account.auth.end());
    return Post("/bookings/", R"({"flight_id":)" + flight + R"(,"hold":true})", headers);
  }

  // For tests in which the hold must succeed; use Hold where a refusal is the expected answer.
  std::string HoldId(const Account& account, const std::string& flight) {
    const Response held = Hold(account, flight);
    EXPECT_EQ(held.status, 200) << held.body;
    return IdOf(held);
  }

  // The amount is raw JSON number text. No account is passed, so the payment is tied to the hold
  // by its booking ID alone.
  Response Pay(const std::string& booking, const std::string& amount) {
    return Post("/transactions/", R"({"booking_id":)" + booking + R"(,"amount":)" + amount +
                                      R"(,"payment_mode":"card"})");
  }

  Response Passenger(const std::string& booking) {
    return Post("/passengers/", R"({"booking_id":)" + booking + R"(,"name":"A","age":30})");
  }

  // Besides cancelling, this is how the tests settle an overdue hold: the service then answers 409
  // "Hold expired", but the booking is stored as expired and its payments are refunded.
  Response Cancel(const Account& account, const std::string& booking) {
    return http.Request("DELETE", "/bookings/" + booking, {}, account.auth);
  }

  // The hold's time has passed, by the database's clock.
  void Overdue(const std::string& booking) {
    // Changes the hold's time and nothing else. The booking's stored status stays "held" until
    // some request settles it, which is the difference between the Overdue and Expired states
    // below.
    database->Exec(
        "UPDATE booking_holds SET expires_at = now() - interval '1 second' WHERE booking_id = " +
        booking);
  }

  // Reads the column itself, which can differ from what the API shows: an overdue hold is read as
  // "expired" over HTTP while the row still says "held".
  std::string Stored(const std::string& booking) {
    return Scalar("SELECT status FROM bookings WHERE id = " + booking);
  }

  // seats_available against the seats out, the confirmed and the still held bookings, as one
  // snapshot sees them: "" when they agree.
  std::string SeatsDisagree(const std::string& flight, int initial) {
    // Both numbers come from a single statement, so requests running at the same time cannot
    // change one between reading the other. The flight must have a row; a deleted flight is not
    // filtered out, so its seats can still be checked.
    const auto row = database->Query(
        "SELECT f.seats_available, (SELECT count(*) FROM bookings b WHERE b.flight_id = f.id AND "
        "b.status IN ('confirmed', 'held')) FROM flights f WHERE f.id = " +
        flight)[0];
    // With 3 seats, one booking confirmed, one held and one expired, the row reads 1 and 2, and 1
    // + 2 = 3 agrees.
    if (std::stoll(row[0]) + std::stoll(row[1]) == initial) return "";
    return "seats_available " + row[0] + " with " + row[1] + " out of " + std::to_string(initial);
  }

  // Gives text such as "paid 25,refunded 25". Ordering by status and then id makes it comparable
  // between calls, and coalesce turns the NULL that string_agg gives for no rows into an empty
  // string.
  std::string Payments(const std::string& booking) {
    return Scalar(
        "SELECT coalesce(string_agg(status || ' ' || amount, ',' ORDER BY status, id), '') FROM "
        "transactions WHERE booking_id = " +
        booking);
  }

  // Static because GoogleTest builds a new fixture object for each test; a plain member would
  // start over and repeat addresses in the shared database.
  static int accounts;
};

int HoldsTest::accounts = 0;

TEST_F(HoldsTest, AHoldAnswersTheBookingWithItsTermsAndTakesTheSeat) {
  const Account user = User();
  const std::string flight = PricedFlight(2, "149.5");
  const Response held = Hold(user, flight);
  ASSERT_EQ(held.status, 200) << held.body;
  const auto answer = Json(held.body);
  std::vector<std::string> keys;
  // The names are collected in the order they appear, so the comparison below fixes the order of
  // the members as well as their presence.
  for (const auto& member : answer.GetObject()) keys.emplace_back(member.name.GetString());
  EXPECT_EQ(keys, (std::vector<std::string>{"ID", "CreatedAt", "UpdatedAt", "DeletedAt", "user_id",
                                            "flight_id", "status", "expires_at", "amount_due"}));
  EXPECT_EQ(answer["status"].GetString(), std::string("held"));
  EXPECT_EQ(answer["amount_due"].GetDouble(), 149.5);
  // PostgreSQL does the subtraction, so the test need not parse the timestamps, and the difference
  // must be exactly 900 seconds. "t" is how a true boolean reads as text.
  EXPECT_EQ(Scalar("SELECT (" + database->Literal(answer["expires_at"].GetString()) +
                   "::timestamptz - " + database->Literal(answer["CreatedAt"].GetString()) +
                   "::timestamptz) = interval '" + std::to_string(kHoldSeconds) + " seconds'"),
            "t")
      << answer["CreatedAt"].GetString() << " to " << answer["expires_at"].GetString();
  EXPECT_EQ(Seats(flight), "1");
  const std::string booking = IdOf(held);
  EXPECT_EQ(Stored(booking), "held");

  // The flight's price is raised after the hold was made, to show that amount_due is fixed at the
  // time of the hold and does not follow the flight.
  ASSERT_EQ(http.Request("PUT", "/flights/" + flight, R"({"price":999})").status, 200);
  const Response read = http.Request("GET", "/bookings/" + booking, {}, user.auth);
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(Json(read.body)["amount_due"].GetDouble(), 149.5) << "the price when held";
  EXPECT_EQ(Json(read.body)["status"].GetString(), std::string("held"));
  const Response listed = http.Request("GET", "/bookings/", {}, user.auth);
  ASSERT_EQ(listed.status, 200);
  EXPECT_NE(listed.body.find(R"("status":"held","expires_at":)"), std::string::npos) << listed.body;

  // Takes the second of the flight's two seats. An ordinary booking must leave out both members
  // that describe a hold's terms.
  const std::string plain = Book(user, flight);
  const Response plainRead = http.Request("GET", "/bookings/" + plain, {}, user.auth);
  EXPECT_EQ(plainRead.body.find("expires_at"), std::string::npos) << plainRead.body;
  EXPECT_EQ(plainRead.body.find("amount_due"), std::string::npos) << plainRead.body;
}

// "hold" is matched as a record's keys are; only true asks for a hold.
TEST_F(HoldsTest, OnlyHoldTrueAsksForAHold) {
  const Account user = User();
  // Seven of the cases below make confirmed bookings that keep their seats, so 20 seats are enough
  // for the whole table.
  const std::string flight = PricedFlight(20);
  // The last two cases repeat the key: a later false overrides the true before it, while a later
  // null leaves it standing.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("hold":true)", "held"},
      {R"("HOLD":true)", "held"},
      {R"("Hold":true)", "held"},
      {R"("hold":false)", "confirmed"},
      {R"("hold":"true")", "confirmed"},
      {R"("hold":1)", "confirmed"},
      {R"("hold":null)", "confirmed"},
      {R"("hold":{})", "confirmed"},
      {R"("holds":true)", "confirmed"},
      {R"("hold":true,"hold":false)", "confirmed"},
      {R"("hold":true,"hold":null)", "held"}};
  for (const auto& [member, status] : cases) {
    const Response response =
        Post("/bookings/", R"({"flight_id":)" + flight + "," + member + "}", user.auth);
    ASSERT_EQ(response.status, 200) << member << ": " << response.body;
    EXPECT_EQ(Json(response.body)["status"].GetString(), status) << member;
    // Four of the cases make a hold for the same user and the limit is three, so each is cancelled
    // to make room for the next.
    if (status == "held") Cancel(user, IdOf(response));
  }
}

// Every state a booking made as a hold can be in, against every action on it.
TEST_F(HoldsTest, EachStateAnswersEachActionAsItShould) {
  // Overdue means the time has passed but the row still says held; Expired means a request has
  // since stored the expiry. The service must refuse payments and passengers alike in both.
  enum class State { Held, Paid, Overdue, Expired, Cancelled };
  enum class Action { PayAll, PayPart, Passenger, Cancel, Read, List };
  struct Case {
    State state;
    Action action;
    int status;
    std::string error;   // or the status the answer shows
    std::string stored;  // the booking's stored status after
  };
  // Five states by six actions, 30 rows. In the Overdue rows Cancel alone stores the expiry:
  // payments and passengers are refused and leave "held" behind, and reads show "expired" without
  // writing it.
  const std::vector<Case> cases = {
      {State::Held, Action::PayAll, 200, "", "confirmed"},
      {State::Held, Action::PayPart, 200, "", "held"},
      {State::Held, Action::Passenger, 200, "", "held"},
      {State::Held, Action::Cancel, 200, "cancelled", "cancelled"},
      {State::Held, Action::Read, 200, "held", "held"},
      {State::Held, Action::List, 200, "held", "held"},
      {State::Paid, Action::PayAll, 200, "", "confirmed"},
      {State::Paid, Action::PayPart, 200, "", "confirmed"},
      {State::Paid, Action::Passenger, 200, "", "confirmed"},
      {State::Paid, Action::Cancel, 200, "cancelled", "cancelled"},
      {State::Paid, Action::Read, 200, "confirmed", "confirmed"},
      {State::Paid, Action::List, 200, "confirmed", "confirmed"},
      {State::Overdue, Action::PayAll, 409, "Hold expired", "held"},
      {State::Overdue, Action::PayPart, 409, "Hold expired", "held"},
      {State::Overdue, Action::Passenger, 409, "Hold expired", "held"},
      {State::Overdue, Action::Cancel, 409, "Hold expired", "expired"},
      {State::Overdue, Action::Read, 200, "expired", "held"},
      {State::Overdue, Action::List, 200, "expired", "held"},
      {State::Expired, Action::PayAll, 409, "Hold expired", "expired"},
      {State::Expired, Action::PayPart, 409, "Hold expired", "expired"},
      {State::Expired, Action::Passenger, 409, "Hold expired", "expired"},
      {State::Expired, Action::Cancel, 409, "Hold expired", "expired"},
      {State::Expired, Action::Read, 200, "expired", "expired"},
      {State::Expired, Action::List, 200, "expired", "expired"},
      {State::Cancelled, Action::PayAll, 409, "Booking is cancelled", "cancelled"},
      {State::Cancelled, Action::PayPart, 409, "Booking is cancelled", "cancelled"},
      {State::Cancelled, Action::Passenger, 409, "Booking is cancelled", "cancelled"},
      {State::Cancelled, Action::Cancel, 409, "Booking already cancelled", "cancelled"},
      {State::Cancelled, Action::Read, 200, "cancelled", "cancelled"},
      {State::Cancelled, Action::List, 200, "cancelled", "cancelled"},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("case " + std::to_string(number++));
    const Account user = User();  // each with room for its holds
    const std::string flight = PricedFlight(2);
    const std::string booking = HoldId(user, flight);
    // Leaves 70 of the 100 due. PayAll then reaches 30 + 70 = 100 and confirms, while PayPart
    // reaches 30 + 20 = 50 and leaves the booking held.
    ASSERT_EQ(Pay(booking, "30").status, 200)
        << "a part paid, refunded by a cancellation or expiry";
    if (c.state == State::Paid) {
      ASSERT_EQ(Pay(booking, "70").status, 200);
    }
    if (c.state == State::Overdue || c.state == State::Expired) Overdue(booking);
    // The cancellation is refused with 409, and that same request stores the expiry, so the
    // booking is now in the Expired state.
    if (c.state == State::Expired) {
      ASSERT_EQ(Cancel(user, booking).status, 409);
    }
    if (c.state == State::Cancelled) {
      ASSERT_EQ(Cancel(user, booking).status, 200);
    }
    // Taken after the state is set up, so refunds already made by a cancellation or expiry are
    // part of what must stay unchanged.
    const std::string paymentsBefore = Payments(booking);

    Response answer;
    switch (c.action) {
      case Action::PayAll:
        answer = Pay(booking, "70");
        break;
      case Action::PayPart:
        answer = Pay(booking, "20");
        break;
      case Action::Passenger:
        answer = Passenger(booking);
        break;
      case Action::Cancel:
        answer = Cancel(user, booking);
        break;
      case Action::Read:
        answer = http.Request("GET", "/bookings/" + booking, {}, user.auth);
        break;
      case Action::List:
        answer = http.Request("GET", "/bookings/?limit=100", {}, user.auth);
        break;
    }
    ASSERT_EQ(answer.status, c.status) << answer.body;
    if (c.status != 200) {
      EXPECT_EQ(ErrorText(answer), c.error);
      // A refused cancellation is left out because on an overdue hold it refunds the 30 paid,
      // which changes the payments although the answer is 409.
      if (c.action != Action::Cancel) {
        EXPECT_EQ(Payments(booking), paymentsBefore) << "a refused payment stores nothing";
      }
    } else if (c.action == Action::Read || c.action == Action::Cancel || c.action == Action::List) {
      // Kept in a named variable because shown points into this document, or for a list at one of
      // its items.
      auto body = Json(answer.body);
      const rapidjson::Value* shown = &body;
      if (c.action == Action::List) {
        // Starts as null so that a list without the booking fails the assertion after the loop
        // instead of comparing some other item.
        shown = nullptr;
        for (const auto& item : body.GetArray()) {
          if (std::to_string(item["ID"].GetUint64()) == booking) shown = &item;
        }
        ASSERT_NE(shown, nullptr) << answer.body;
      }
      // For answers with status 200 the error field of the case holds the status that the body
      // must show.
      EXPECT_EQ((*shown)["status"].GetString(), c.error);
      const bool terms = c.error == "held" || c.error == "expired";
      EXPECT_EQ(shown->HasMember("expires_at"), terms);
      EXPECT_EQ(shown->HasMember("amount_due"), terms);
    }
    EXPECT_EQ(Stored(booking), c.stored);
    EXPECT_EQ(SeatsDisagree(flight, 2), "");
    const std::string hold =
        Scalar("SELECT count(*) FROM booking_holds WHERE booking_id = " + booking);
    EXPECT_EQ(hold, c.stored == "held" || c.stored == "expired" ? "1" : "0")
        << "the hold's row stays while held or expired, and only then";
    if (c.stored == "expired" || c.stored == "cancelled") {
      // A refund is a row of its own beside the paid one, so the two counts must match. A booking
      // paid 30 and 70 and then cancelled has two paid rows and two refunded ones.
      EXPECT_EQ(Scalar("SELECT count(*) FILTER (WHERE status = 'paid') = count(*) FILTER (WHERE "
                       "status = 'refunded') FROM transactions WHERE booking_id = " +
                       booking),
                "t")
          << Payments(booking);
    }
  }
}

// With a price of 0 the sum paid already equals the amount due, yet it takes a payment, here of 0,
// for the test to expect "confirmed".
TEST_F(HoldsTest, AHoldWithNothingDueIsConfirmedByItsFirstPayment) {
  const Account user = User();
  const std::string booking = HoldId(user, PricedFlight(1, "0"));
  ASSERT_EQ(Pay(booking, "0").status, 200);
  EXPECT_EQ(Stored(booking), "confirmed");
}

// If two payments were added up without seeing each other, none of them might find the full 100
// and the hold would stay held. The test therefore sends them together and expects all eight
// accepted and the booking confirmed.
TEST_F(HoldsTest, PaymentsOfOneHoldAtOnceConfirmItWhenTheirSumIsDue) {
  const Account user = User();
  const std::string booking = HoldId(user, PricedFlight(1, "100"));
  constexpr int kPayments = 8;  // 8 x 12.5 = 100
  std::latch start(kPayments);
  // Each thread writes its own element and the main thread reads them after joining, so no lock is
  // needed.
  std::vector<int> statuses(kPayments);
  std::vector<std::thread> threads;
  for (int i = 0; i < kPayments; ++i) {
    threads.emplace_back([&, i] {
      itest::Http client;
      // The latch lets the threads go once the last of them has arrived, so that the requests
      // overlap.
      start.arrive_and_wait();
      statuses[i] = Attempt(client, "POST", "/transactions/",
                            R"({"booking_id":)" + booking + R"(,"amount":12.5})", {})
                        .status;
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int status : statuses) EXPECT_EQ(status, 200);
  EXPECT_EQ(Stored(booking), "confirmed");
  EXPECT_EQ(Scalar("SELECT count(*) FROM booking_holds WHERE booking_id = " + booking), "0");
}

// Checks that counting a user's holds and adding one cannot be split by parallel requests, then
// how the limit ranks against the flight's own errors.
TEST_F(HoldsTest, AUserHasNoMoreUnexpiredHoldsThanAllowedEvenAtOnce) {
  const Account user = User();
  const std::string flight = PricedFlight(20);
  constexpr int kAttempts = 10;
  std::latch start(kAttempts);
  std::vector<Response> answers(kAttempts);
  std::vector<std::thread> threads;
  for (int i = 0; i < kAttempts; ++i) {
    threads.emplace_back([&, i] {
      itest::Http client;
      start.arrive_and_wait();
      answers[i] = Attempt(client, "POST", "/bookings/",
                           R"({"flight_id":)" + flight + R"(,"hold":true})", user.auth);
    });
  }
  for (std::thread& thread : threads) thread.join();
  int held = 0;
  std::string oneHold;
  for (const Response& answer : answers) {
    if (answer.status == 200) {
      ++held;
      oneHold = IdOf(answer);
      continue;
    }
    EXPECT_EQ(answer.status, 409) << answer.body;
    EXPECT_EQ(ErrorText(answer), "Too many active holds");
  }
  // Of the ten attempts exactly three succeed and seven are refused, which leaves 17 of the 20
  // seats.
  EXPECT_EQ(held, kHoldsPerUser);
  EXPECT_EQ(Seats(flight), std::to_string(20 - kHoldsPerUser)) << "a refused hold takes no seat";

  // The limit comes before the flight's own refusals; a hold past its time leaves room.
  const Response unknown = Hold(user, "999999999");
  EXPECT_EQ(unknown.status, 409) << unknown.body;
  // Two unexpired holds remain, so the next one is accepted without the overdue one being
  // cancelled first. That makes three again, and the unknown flight is once more refused by the
  // limit.
  Overdue(oneHold);
  EXPECT_EQ(Hold(user, flight).status, 200);
  EXPECT_EQ(Hold(user, "999999999").status, 409);
  // A user without holds gets past the limit, so the errors about the flight itself show up.
  const Account other = User();
  EXPECT_EQ(ErrorText(Hold(other, "999999999")), "Flight not found");
  EXPECT_EQ(ErrorText(Hold(other, PricedFlight(0))), "No seats available");
  EXPECT_EQ(SeatsDisagree(flight, 20), "");
}

TEST_F(HoldsTest, AKeyedHoldIsReplayedAsItWasAnsweredAfterItWasPaidOrExpired) {
  const Account user = User();
  const std::string flight = PricedFlight(3);
  for (const bool pay : {true, false}) {
    const std::string key = std::string("hold-replay-") + (pay ? "paid" : "expired");
    const Response first = Hold(user, flight, Keyed(key));
    ASSERT_EQ(first.status, 200) << first.body;
    const std::string booking = IdOf(first);
    if (pay) {
      ASSERT_EQ(Pay(booking, "100").status, 200);
      ASSERT_EQ(Stored(booking), "confirmed");
    } else {
      Overdue(booking);
      ASSERT_EQ(Cancel(user, booking).status, 409);
      ASSERT_EQ(Stored(booking), "expired");
    }
    // By now the booking is confirmed or expired, yet the repeated request must give the first
    // body again, which still describes the hold as it was made.
    const Response again = Hold(user, flight, Keyed(key));
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body, first.body);
    EXPECT_EQ(again.Header(itest::kReplayedHeader), "true");
  }
  EXPECT_EQ(SeatsDisagree(flight, 3), "");
}

// Without the sweep, a booking or hold that finds the flight full frees its overdue holds
// itself, refunding their payments, and takes a seat so freed; a keyed one keeps its answer.
TEST_F(HoldsTest, AFullFlightsOverdueHoldsGiveTheirSeatsToTheNextBooking) {
  struct Case {
    std::string name;
    bool hold;
    bool keyed;
  };
  const std::vector<Case> cases = {{"booking", false, false},
                                   {"keyed booking", false, true},
                                   {"hold", true, false},
                                   {"keyed hold", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Account holder = User();
    const Account next = User();
    // One seat, so the hold alone fills the flight and the next booking can succeed only by
    // freeing it.
    const std::string flight = PricedFlight(1);
    const std::string held = HoldId(holder, flight);
    // 25 of the 100 due leaves the booking held and gives the later expiry something to refund.
    ASSERT_EQ(Pay(held, "25").status, 200);
    const Response refused = c.hold
                                 ? Hold(next, flight)
                                 : Post("/bookings/", R"({"flight_id":)" + flight + "}", next.auth);
    ASSERT_EQ(refused.status, 400) << "the hold is still before its time";
    Overdue(held);
    // The key carries the user's ID, and each case makes a new user, so one case cannot replay the
    // answer of another.
    const Headers headers =
        c.keyed ? Keyed("after-expiry-" + std::to_string(next.id), next.auth) : next.auth;
    const std::string body = R"({"flight_id":)" + flight + (c.hold ? R"(,"hold":true})" : "}");
    const Response booked = Post("/bookings/", body, headers);
    ASSERT_EQ(booked.status, 200) << booked.body;
    EXPECT_EQ(Stored(held), "expired");
    EXPECT_EQ(Payments(held), "paid 25,refunded 25");
    // The seat went back and was taken again within the one request, so the flight is still full.
    EXPECT_EQ(Seats(flight), "0");
    EXPECT_EQ(SeatsDisagree(flight, 1), "");
    if (c.keyed) {
      const Response again = Post("/bookings/", body, headers);
      EXPECT_EQ(again.body, booked.body);
      EXPECT_EQ(again.Header(itest::kReplayedHeader), "true");
    }
  }
}

// Three holds are as many as one user may have, and they fill the flight. After its deletion one
// is paid, one cancelled and one expired, so the balance at the end is 2 free seats and 1
// confirmed booking.
TEST_F(HoldsTest, AHoldOfADeletedFlightIsPaidCancelledOrExpiredAsAnyOther) {
  const Account user = User();
  const std::string flight = PricedFlight(3);
  const std::string paid = HoldId(user, flight);
  const std::string cancelled = HoldId(user, flight);
  const std::string expired = HoldId(user, flight);
  ASSERT_EQ(http.Request("DELETE", "/flights/" + flight).status, 200);
  EXPECT_EQ(Pay(paid, "100").status, 200);
  EXPECT_EQ(Stored(paid), "confirmed");
  EXPECT_EQ(Cancel(user, cancelled).status, 200);
  Overdue(expired);
  EXPECT_EQ(Cancel(user, expired).status, 409);
  EXPECT_EQ(Stored(expired), "expired");
  EXPECT_EQ(SeatsDisagree(flight, 3), "") << "the seats went back to the deleted flight";
}

// A payment and an expiry of the same hold at once: one of them wins, whole.
TEST_F(HoldsTest, APaymentRacingTheExpiryEitherConfirmsOrIsRefused) {
  constexpr int kRounds = 100;
  int confirmed = 0;
  int expired = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const Account holder = User();
    const Account next = User();
    const std::string flight = PricedFlight(1);
    const std::string booking = HoldId(holder, flight);
    // The hold runs out about 40 ms from now, so the two threads below act close to that moment.
    database->Exec(
        "UPDATE booking_holds SET expires_at = clock_timestamp() + interval '40 milliseconds' "
        "WHERE booking_id = " +
        booking);
    std::latch start(2);
    Response payment;
    Response booked;
    std::thread payer([&] {
      itest::Http client;
      start.arrive_and_wait();
      // Sweeps the payment across the expiry in steps of 200 microseconds: 39.0 ms in round 0,
      // 40.8 ms in round 9, then over again. Some payments should come just before the expiry and
      // others just after.
      std::this_thread::sleep_for(std::chrono::microseconds(39'000 + (round % 10) * 200));
      payment = Attempt(client, "POST", "/transactions/",
                        R"({"booking_id":)" + booking + R"(,"amount":100})", {});
    });
    std::thread booker([&] {
      itest::Http client;
      start.arrive_and_wait();
      // Later than each payment's delay and past the hold's time, so this booking takes the seat
      // unless the payment has confirmed the hold.
      std::this_thread::sleep_for(41ms);
      booked = Attempt(client, "POST", "/bookings/", R"({"flight_id":)" + flight + "}", next.auth);
    });
    payer.join();
    booker.join();
    const std::string status = Stored(booking);
    // Exactly one side may win. A payment that is accepted keeps the seat and the booking is
    // answered 400; a payment that is refused stores nothing, and the booking expires the hold and
    // takes its seat.
    if (payment.status == 200) {
      ++confirmed;
      EXPECT_EQ(status, "confirmed");
      EXPECT_EQ(booked.status, 400) << booked.body;
    } else {
      ASSERT_EQ(payment.status, 409) << payment.body;
      EXPECT_EQ(ErrorText(payment), "Hold expired");
      EXPECT_EQ(Payments(booking), "");
      EXPECT_EQ(booked.status, 200) << booked.body;
      EXPECT_EQ(status, "expired");
      ++expired;
    }
    EXPECT_EQ(SeatsDisagree(flight, 1), "");
  }
  // How the rounds split depends on timing, so the counts go into the test report and are not
  // asserted.
  RecordProperty("confirmed", confirmed);
  RecordProperty("expired", expired);
}

// Holds, payments, cancellations, bookings and expiries at once on a flight of K seats: at
// every sample the seats out are exactly the confirmed and the still held bookings.
TEST_F(HoldsTest, SeatsAgreeWithHoldsAtEverySampleOfAStorm) {
  // Fewer seats than workers, so the flight is often full and bookings have to free overdue holds
  // themselves, the sweep being off.
  constexpr int kSeats = 6;
  constexpr int kWorkers = 8;
  constexpr int kRoundsEach = 40;
  const std::string flight = PricedFlight(kSeats);
  std::vector<Account> users;
  for (int i = 0; i < kWorkers; ++i) users.push_back(User());
  std::atomic<bool> done{false};
  std::atomic<int> samples{0};
  std::atomic<int> disagreements{0};
  // On a connection of its own, beside the requests: samples the seats, and now and then
  // makes a hold's time pass.
  std::thread sampler([&] {
    // A libpq connection must not be used by two threads at once, so the sampler does not borrow
    // the fixture's.
    OwnConnection own(*database);
    // Free seats and taken ones are added in one statement and thus seen in one snapshot; the sum
    // must be 6 whatever requests are under way.
    const std::string sample =
        "SELECT f.seats_available + (SELECT count(*) FROM bookings b WHERE b.flight_id = f.id "
        "AND b.status IN ('confirmed', 'held')) FROM flights f WHERE f.id = " +
        flight;
    // Picks a random hold not yet stamped as expired and backdates it. The statement returns no
    // rows, so the empty value it gives is ignored.
    const std::string expire =
        "UPDATE booking_holds SET expires_at = now() - interval '1 second' WHERE booking_id = "
        "(SELECT booking_id FROM booking_holds WHERE expired_at IS NULL AND flight_id = " +
        flight + " ORDER BY random() LIMIT 1)";
    while (!done) {
      if (own.Value(sample) != std::to_string(kSeats)) ++disagreements;
      if (++samples % 5 == 0) own.Value(expire);
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      itest::Http client;
      // Seeded with the worker's number, so the sequence of choices repeats between runs, though
      // the way the workers interleave does not.
      std::mt19937 random(w);
      for (int round = 0; round < kRoundsEach && std::chrono::steady_clock::now() < deadline;
           ++round) {
        // Three requests in four ask for a hold, the rest for an ordinary booking.
        const bool hold = random() % 4 != 0;
        const Response made =
            Attempt(client, "POST", "/bookings/",
                    R"({"flight_id":)" + flight + (hold ? R"(,"hold":true})" : "}"), users[w].auth);
        // A full flight or the limit on holds is a normal answer in this load, so the worker just
        // goes on to its next round.
        if (made.status != 200) continue;
        const std::string booking = IdOf(made);
        switch (random() % 4) {
          case 0:
            Attempt(client, "POST", "/transactions/",
                    R"({"booking_id":)" + booking + R"(,"amount":100})", {});
            break;
          // 40 of the 100 due leaves a hold held but partly paid, so a later expiry or
          // cancellation has a refund to make.
          case 1:
            Attempt(client, "POST", "/transactions/",
                    R"({"booking_id":)" + booking + R"(,"amount":40})", {});
            break;
          case 2:
            Attempt(client, "DELETE", "/bookings/" + booking, {}, users[w].auth);
            break;
          default:
            break;  // left to expire
        }
        // May cancel a booking that was just paid, or one already cancelled in this round; the
        // second cancellation must not give the seat back again.
        if (random() % 3 == 0) Attempt(client, "DELETE", "/bookings/" + booking, {}, users[w].auth);
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  // Set after the workers have finished, so that the sampling covers the whole load.
  done = true;
  sampler.join();
  // Without at least one sample, the zero disagreements expected next would prove nothing.
  EXPECT_GT(samples.load(), 0);
  EXPECT_EQ(disagreements.load(), 0) << "of " << samples.load() << " samples";
  EXPECT_EQ(SeatsDisagree(flight, kSeats), "");
  // Has no filter on the flight, so it covers the holds that earlier tests left in the shared
  // database too.
  EXPECT_EQ(Scalar("SELECT count(*) FROM bookings b JOIN booking_holds h ON h.booking_id = b.id "
                   "WHERE b.status NOT IN ('held', 'expired') OR (b.status = 'expired') <> "
                   "(h.expired_at IS NOT NULL)"),
            "0")
      << "a hold's row goes when it is settled, and is stamped when it expires";
  EXPECT_EQ(Scalar("SELECT count(*) FROM bookings b WHERE b.flight_id = " + flight +
                   " AND b.status IN ('expired', 'cancelled') AND (SELECT count(*) FILTER (WHERE "
                   "status = 'paid') <> count(*) FILTER (WHERE status = 'refunded') FROM "
                   "transactions t WHERE t.booking_id = b.id)"),
            "0")
      << "every payment of an expired or cancelled booking is refunded once";
}

TEST_F(HoldsTest, MetricsCountHoldsMadeConfirmedExpiredAndCancelled) {
  const auto count = [&](const std::string& event) {
    return itest::MetricValue(http.Request("GET", "/metrics").body,
                              "booking_holds_total{event=\"" + event + "\"}");
  };
  // The counters belong to the running service and earlier tests have raised them, so the test
  // compares differences from these starting values.
  const double made = count("made");
  const double confirmed = count("confirmed");
  const double expired = count("expired");
  const double cancelled = count("cancelled");
  const Account user = User();
  const std::string flight = PricedFlight(3);
  const std::string paid = HoldId(user, flight);
  const std::string dropped = HoldId(user, flight);
  const std::string late = HoldId(user, flight);
  ASSERT_EQ(Pay(paid, "100").status, 200);
  ASSERT_EQ(Cancel(user, dropped).status, 200);
  Overdue(late);
  ASSERT_EQ(Cancel(user, late).status, 409);
  EXPECT_EQ(count("made") - made, 3);
  EXPECT_EQ(count("confirmed") - confirmed, 1);
  EXPECT_EQ(count("cancelled") - cancelled, 1);
  EXPECT_EQ(count("expired") - expired, 1);
}

// With the sweep on, a hold past its time gives its seat back with no request asking.
class HoldSweepTest : public itest::ApiTest {
 protected:
  // The sweep stays on because HOLD_SWEEPER is not set, and one-second holds keep the wait short.
  static void SetUpTestSuite() {
    database = std::make_unique<itest::Database>();
    itest::ServiceOptions options;
    options.dotenv = ServiceSettings(*database);
    (*options.dotenv)["HOLD_SECONDS"] = "1";
    options.environment = {{"SERVICE_MODE", "release"}};
    service = std::make_unique<itest::Service>(options);
  }
};

TEST_F(HoldSweepTest, TheSweepExpiresAHoldWithinASecondOfItsTime) {
  const Account user = NewAccount("sweep@example.com");
  const Response created = Post("/flights/", R"({"airline":"T","price":100,"seats_available":2})");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string flight = IdOf(created);
  std::vector<std::string> holds;
  for (int i = 0; i < 2; ++i) {
    const Response held =
        Post("/bookings/", R"({"flight_id":)" + flight + R"(,"hold":true})", user.auth);
    ASSERT_EQ(held.status, 200) << held.body;
    holds.push_back(IdOf(held));
  }
  // A part payment, so the hold stays held and its expiry has something to refund. The second hold
  // has no payment.
  ASSERT_EQ(Post("/transactions/", R"({"booking_id":)" + holds[0] + R"(,"amount":5})").status, 200);
  EXPECT_EQ(Seats(flight), "0");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Polls the flight's seats and sends nothing about the bookings. After 10 s the loop gives up
  // and the check below reports the count it finds.
  while (Seats(flight) != "2" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(Seats(flight), "2");
  for (const std::string& hold : holds) {
    EXPECT_EQ(Scalar("SELECT status FROM bookings WHERE id = " + hold), "expired");
  }
  // The refund is a later row than the payment, so ordering by id gives the payment first.
  EXPECT_EQ(Scalar("SELECT string_agg(status, ',' ORDER BY id) FROM transactions WHERE "
                   "booking_id = " +
                   holds[0]),
            "paid,refunded");
}

// Services that sweep, on one database: each started with holds of one second, many at once.
class HoldServicesTest : public ::testing::Test {
 protected:
  // The skip comes first, so that no database is created for a test that will not run.
  void SetUp() override {
    SKIP_VIA_CLUSTER("the test starts and kills service processes of its own");
    database = std::make_unique<itest::Database>();
  }

  // Built anew for each service, always with the test's one database, so that a restarted or
  // second service finds the same bookings. The limit is raised because the load test makes its
  // holds as a single user.
  itest::ServiceOptions Options() const {
    itest::ServiceOptions options;
    options.dotenv = itest::ServiceSettings(*database);
    (*options.dotenv)["HOLD_SECONDS"] = "1";
    (*options.dotenv)["HOLDS_PER_USER"] = "1000";
    options.environment = {{"SERVICE_MODE", "release"}};
    return options;
  }

  std::string Scalar(const std::string& sql) { return database->Query(sql)[0][0]; }

  // Flights whose seats disagree with their confirmed and held bookings.
  std::string Unbalanced(int seats) {
    // Counts flights for which free seats differ from the initial number minus the bookings that
    // hold one. With 100 seats and 50 held bookings a flight must show 50; "0" means that each
    // flight adds up.
    return Scalar("SELECT count(*) FROM flights f WHERE f.seats_available <> " +
                  std::to_string(seats) +
                  " - (SELECT count(*) FROM bookings b WHERE b.flight_id = f.id AND b.status IN "
                  "('confirmed', 'held'))");
  }

  // Bookings expired or cancelled whose payments are not each refunded once.
  std::string Unrefunded() {
    return Scalar(
        "SELECT count(*) FROM bookings b WHERE b.status IN ('expired', 'cancelled') AND (SELECT "
        "count(*) FILTER (WHERE status = 'paid') <> count(*) FILTER (WHERE status = 'refunded') "
        "FROM transactions t WHERE t.booking_id = b.id)");
  }

  // Waits until no booking is held any more (each hold lasts a second), 10 s at most; gives
  // how many still are.
  std::string HeldLeft() {
    // The count is read once more after the loop, so a wait that ran out shows how many holds were
    // left.
    const std::string held = "SELECT count(*) FROM bookings WHERE status = 'held'";
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (Scalar(held) != "0" && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
    }
    return Scalar(held);
  }

  // Not static, so each test has its own. The services are locals of the test bodies and are gone
  // before this database is dropped.
  std::unique_ptr<itest::Database> database;
};

// Killed under a load of holds and payments, then started again: no hold is held for ever,
// and the seats still agree with the bookings.
TEST_F(HoldServicesTest, AKilledServiceLeavesNoHoldHeldForEver) {
  auto service = std::make_unique<itest::Service>(Options());
  // Four flights give 4000 seats, more than the 8 x 400 = 3200 holds the clients can ask for at
  // most.
  constexpr int kSeats = 1000;
  constexpr int kFlights = 4;
  constexpr int kClients = 8;
  constexpr int kRequestsEach = 400;
  itest::Http setup;
  std::vector<std::string> flights;
  for (int i = 0; i < kFlights; ++i) {
    const Response made = setup.Request(
        "POST", "/flights/", R"({"price":10,"seats_available":)" + std::to_string(kSeats) + "}");
    ASSERT_EQ(made.status, 200) << made.body;
    flights.push_back(IdOf(made));
  }
  ASSERT_EQ(setup.Request("POST", "/auth/signup", R"({"email":"load@example.com","password":"pw"})")
                .status,
            200);
  const Response login =
      setup.Request("POST", "/auth/login", R"({"email":"load@example.com","password":"pw"})");
  const Headers auth = {
      {"Authorization", std::string("Bearer ") + Json(login.body)["token"].GetString()}};

  std::atomic<int> answered{0};
  std::atomic<int> cutOff{0};  // clients whose request the kill left unanswered
  const auto loadEnds = std::chrono::steady_clock::now() + 15s;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      std::mt19937 random(c);
      itest::Http client;
      for (int i = 0; i < kRequestsEach && std::chrono::steady_clock::now() < loadEnds; ++i) {
        const std::string flight = flights[random() % flights.size()];
        const Response held = Attempt(client, "POST", "/bookings/",
                                      R"({"flight_id":)" + flight + R"(,"hold":true})", auth);
        if (held.status == 0) {  // the service is gone
          ++cutOff;
          break;
        }
        ++answered;
        // About one hold in three is left without a payment.
        if (held.status != 200 || random() % 3 == 0) continue;  // some left to expire
        // 10 is the whole price and confirms the booking; 4 leaves it held with a payment that has
        // to be refunded later.
        const std::string amount = random() % 2 == 0 ? "10" : "4";
        if (Attempt(client, "POST", "/transactions/",
                    R"({"booking_id":)" + IdOf(held) + R"(,"amount":)" + amount + "}", {})
                .status == 0) {
          ++cutOff;
          break;
        }
      }
    });
  }
  // Waits for 200 answered holds, so that the kill falls while the clients are still sending.
  while (answered < 200 && std::chrono::steady_clock::now() < loadEnds) {
    std::this_thread::sleep_for(5ms);
  }
  // SIGKILL cannot be caught, so the service gets no chance to finish requests or tidy up; what
  // remains is what its transactions had committed.
  service->Signal(SIGKILL);
  EXPECT_EQ(service->WaitExit(5s), 128 + SIGKILL);
  // The clients end by themselves on their first unanswered request, or when their rounds or time
  // run out.
  for (std::thread& client : clients) client.join();
  ASSERT_GT(answered.load(), 0);
  ASSERT_GT(cutOff.load(), 0) << "the kill fell after the load instead of during it";
  EXPECT_GT(std::stoi(Scalar("SELECT count(*) FROM bookings WHERE status = 'held'")), 0)
      << "holds were left behind by the kill";
  // Checked before any service runs again, so it shows that seats and bookings were changed
  // together and a cut-off request left neither half behind.
  EXPECT_EQ(Unbalanced(kSeats), "0") << "at the kill";

  // The new service is built before the old object is destroyed, and both use the same port. That
  // works because the first process has already been waited for.
  service = std::make_unique<itest::Service>(Options());
  ASSERT_TRUE(service->Running());
  EXPECT_EQ(HeldLeft(), "0");
  EXPECT_EQ(Unbalanced(kSeats), "0");
  EXPECT_EQ(Unrefunded(), "0");
}

// Two processes, each on a host of its own, sweep one database at once: every overdue hold is
// expired exactly once, its seat given back once.
TEST_F(HoldServicesTest, TwoInstancesShareTheSweep) {
  auto first = std::make_unique<itest::Service>(Options());
  auto host = std::make_unique<itest::SecondHost>(
      static_cast<unsigned short>(std::stoi(itest::Cluster().port)));
  std::unique_ptr<itest::Service> second;
  // The second service is started inside the other host because both listen on the same port and
  // would collide on one.
  host->Inside([&] { second = std::make_unique<itest::Service>(Options()); });
  ASSERT_TRUE(second->Running());

  constexpr int kSeats = 100;
  constexpr int kHolds = 5000;  // 50 on each of 100 flights
  database->Exec(
      "INSERT INTO flights (created_at, updated_at, price, seats_available) SELECT now(), now(), "
      "10, " +
      std::to_string(kSeats) + " FROM generate_series(1, 100)");
  // One transaction, since both sweeps are already running: they must not see a hold before its
  // seat is taken and its payment stored. The holds are overdue from the start, each flight drops
  // from 100 to 50 seats, and each hold has 3 of its 10 paid.
  database->Exec(
      "BEGIN; WITH made AS (INSERT INTO bookings (created_at, updated_at, user_id, flight_id, "
      "status) SELECT now(), now(), 1, f.id, 'held' FROM flights f, generate_series(1, 50) "
      "RETURNING id, user_id, flight_id) INSERT INTO booking_holds (booking_id, user_id, "
      "flight_id, expires_at, amount_due) SELECT id, user_id, flight_id, now() - interval "
      "'1 second', 10 FROM made; UPDATE flights SET seats_available = seats_available - 50; "
      "INSERT INTO transactions (created_at, updated_at, booking_id, amount, status, "
      "payment_mode) SELECT now(), now(), booking_id, 3, 'paid', 'card' FROM booking_holds; "
      "COMMIT");
  EXPECT_EQ(HeldLeft(), "0");
  EXPECT_EQ(Scalar("SELECT count(*) FROM bookings WHERE status = 'expired'"),
            std::to_string(kHolds));
  // No booking holds a seat any more, so each flight must be back at exactly 100; a seat given
  // back twice would show as more.
  EXPECT_EQ(Unbalanced(kSeats), "0");
  EXPECT_EQ(Unrefunded(), "0");

  // Each process counts the expiries it made itself, so both have to be asked and the two numbers
  // added.
  const auto expiredBy = [](itest::Http& client) {
    return itest::MetricValue(client.Request("GET", "/metrics").body,
                              "booking_holds_total{event=\"expired\"}");
  };
  itest::Http here;
  double there = 0;
  // Runs on a thread in the second host, so that the client's default address reaches the second
  // service. The join makes there ready to read.
  host->Thread([&] {
        itest::Http client;
        there = expiredBy(client);
      })
      .join();
  // A split of 3000 and 2000 is as good as any other; a hold counted by both would push the sum
  // above 5000.
  EXPECT_EQ(expiredBy(here) + there, kHolds) << "each hold expired once, by one of the two";
  // The second service is stopped while the host it runs in still exists.
  second.reset();
  host.reset();
}

}  // namespace
