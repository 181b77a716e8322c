/*
 * Checks that a booking takes one seat for the caller whose token came with it, that a refused one
 * changes nothing, and that no seat is sold twice. Requests go to the running service over HTTP,
 * and SQL on its database then confirms what was stored. In the two races, threads book one flight
 * at the same time; the second also books through the store from this process. Their totals are
 * compared only once all work has ended. The last test makes the database refuse the insert and
 * expects the seat back.
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api.hpp"
#include "store/booking/booking_seat.hpp"
#include "store_fixture.hpp"

namespace {

using itest::ErrorText;
using itest::Json;
using itest::Response;

// These overloads hide the Book that ApiTest offers, and return the whole response so that tests
// can look at refusals as well.
class BookingsTest : public itest::ApiTest {
 protected:
  Response Book(const Account& account, const std::string& body) {
    return Post("/bookings/", body, account.auth);
  }
  // The extra text follows the id directly and must bring its own comma, as in
  // ,"status":"cancelled"; an empty one leaves just the flight.
  Response Book(const Account& account, const std::string& flightId, const std::string& extra) {
    return Book(account, R"({"flight_id":)" + flightId + extra + "}");
  }
};

TEST_F(BookingsTest, ABookingTakesOneSeatAndBelongsToTheCaller) {
  const Account user = NewAccount("taker@example.com");
  const std::string flight = NewFlight(2);

  const Response refused = http.Request("POST", "/bookings/", R"({"flight_id":)" + flight + "}");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(Seats(flight), "2") << "no seat is taken without a token";

  // The body asks for another status and another user. Both must be ignored: the booking is
  // confirmed and belongs to the caller of the token.
  const Response booked = Book(user, flight, R"(,"status":"cancelled","user_id":42)");
  ASSERT_EQ(booked.status, 200) << booked.body;
  const auto booking = Json(booked.body);
  EXPECT_EQ(booking["status"].GetString(), std::string("confirmed"));
  EXPECT_EQ(booking["user_id"].GetUint64(), user.id);
  EXPECT_EQ(std::to_string(booking["flight_id"].GetUint64()), flight);
  EXPECT_GT(booking["ID"].GetUint64(), 0U);
  EXPECT_EQ(Seats(flight), "1");
  EXPECT_EQ(Scalar("SELECT user_id || ' ' || status FROM bookings WHERE id = " +
                   std::to_string(booking["ID"].GetUint64())),
            std::to_string(user.id) + " confirmed");

  // Takes the second and last seat, so the next request finds the flight full.
  ASSERT_EQ(Book(user, flight, "").status, 200);
  const Response full = Book(user, flight, "");
  EXPECT_EQ(full.status, 400);
  EXPECT_EQ(ErrorText(full), "No seats available");
  EXPECT_EQ(Seats(flight), "0");
}

TEST_F(BookingsTest, RefusedBookingsTakeNothing) {
  const Account user = NewAccount("refused@example.com");
  const std::string none = NewFlight(0);
  // A count below zero has to be refused like zero, which a check for exactly 0 would miss.
  const std::string negative = NewFlight(-2);
  const std::string deleted = NewFlight(5);
  ASSERT_EQ(http.Request("DELETE", "/flights/" + deleted).status, 200);
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // A missing flight_id is answered like 0. The number 18446744073709551615 is the largest uint64,
  // beyond PostgreSQL's bigint, and must still end as a flight not found and not as a server
  // error.
  const std::vector<Case> cases = {
      {R"({"flight_id":)" + none + "}", 400, "No seats available"},
      {R"({"flight_id":)" + negative + "}", 400, "No seats available"},
      {R"({"flight_id":)" + deleted + "}", 404, "Flight not found"},
      {"{}", 404, "Flight not found"},
      {R"({"flight_id":0})", 404, "Flight not found"},
      {R"({"flight_id":18446744073709551615})", 404, "Flight not found"},
      {R"({"flight_id":")" + none + R"("})", 400,
       "json: cannot unmarshal string into field Booking.flight_id of type uint64"},
      {R"({"flight_id":-1})", 400,
       "json: cannot unmarshal number -1 into field Booking.flight_id of type uint64"},
      {"[", 400, "unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const Response response = Book(user, c.body);
    EXPECT_EQ(response.status, c.status) << response.body;
    EXPECT_EQ(ErrorText(response), c.error);
  }
  // The counts are texts joined together: "0", "-2" and "5" give "0-25", so a change in any of the
  // three flights shows.
  EXPECT_EQ(Seats(none) + Seats(negative) + Seats(deleted), "0-25");
  EXPECT_EQ(Scalar("SELECT count(*) FROM bookings WHERE user_id = " + std::to_string(user.id)),
            "0");
}

TEST_F(BookingsTest, ReadingBookingsShowsOnlyTheCallersOwn) {
  const Account owner = NewAccount("owner@example.com");
  const Account other = NewAccount("other@example.com");
  const std::string flight = NewFlight(10);
  // Kept in the order of creation, which is also the order the list must have.
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 3; ++i) {
    const Response response = Book(owner, flight, "");
    ASSERT_EQ(response.status, 200) << response.body;
    ids.push_back(Json(response.body)["ID"].GetUint64());
  }
  const Response foreign = Book(other, flight, "");
  ASSERT_EQ(foreign.status, 200);
  const std::string foreignId = std::to_string(Json(foreign.body)["ID"].GetUint64());

  const Response list = http.Request("GET", "/bookings/", {}, owner.auth);
  ASSERT_EQ(list.status, 200) << list.body;
  const auto bookings = Json(list.body);
  ASSERT_EQ(bookings.Size(), 3U);
  for (rapidjson::SizeType i = 0; i < bookings.Size(); ++i) {
    EXPECT_EQ(bookings[i]["ID"].GetUint64(), ids[i]) << "listed in id order";
  }

  const std::string id = std::to_string(ids[0]);
  // A plus sign and a leading zero still name the same booking, so "+7" and "07" are read as 7.
  for (const std::string& form : {id, "+" + id, "0" + id}) {
    const Response one = http.Request("GET", "/bookings/" + form, {}, owner.auth);
    EXPECT_EQ(one.status, 200) << form;
    EXPECT_EQ(Json(one.body)["ID"].GetUint64(), ids[0]) << form;
  }
  // Another user's booking gets the very answer of an id that doesn't exist, so the caller can't
  // tell the two apart.
  for (const std::string& missing : {foreignId, std::string("abc"), std::string("0"),
                                     std::string("99999999"), std::string("-1")}) {
    const Response one = http.Request("GET", "/bookings/" + missing, {}, owner.auth);
    EXPECT_EQ(one.status, 404) << missing;
    EXPECT_EQ(ErrorText(one), "Booking not found") << missing;
  }
  const Account empty = NewAccount("empty@example.com");
  // A user without bookings gets an empty array, not null.
  EXPECT_EQ(http.Request("GET", "/bookings/", {}, empty.auth).body, "[]");
}

TEST_F(BookingsTest, TheRedirectNeedsNoTokenAndTheGuardRefusesWithout) {
  const Response redirect = http.Request("GET", "/bookings");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.Header("Location"), "/bookings/");
  for (const char* target : {"/bookings/", "/bookings/1"}) {
    const Response response = http.Request("GET", target);
    EXPECT_EQ(response.status, 401) << target;
    EXPECT_EQ(ErrorText(response), "Authorization header missing or invalid");
  }
  // A token that can't be verified has its own message, apart from that for a missing header.
  const Response forged =
      http.Request("GET", "/bookings/", {}, {{"Authorization", "Bearer not.a.token"}});
  EXPECT_EQ(forged.status, 401);
  EXPECT_EQ(ErrorText(forged), "Invalid or expired token");
}

// Many clients race for few seats: every seat is sold exactly once.
TEST_F(BookingsTest, OverlappingBookingsNeverOversell) {
  // 8 clients with 8 attempts each make 64 requests for 25 seats, so 25 must succeed and 39 be
  // refused.
  constexpr int kSeats = 25;
  constexpr int kClients = 8;
  constexpr int kAttemptsEach = 8;
  std::vector<Account> users;
  for (int i = 0; i < 4; ++i) users.push_back(NewAccount("race" + std::to_string(i) + "@x.com"));
  const std::string flight = NewFlight(kSeats);

  std::atomic<int> confirmed{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      itest::Http client;
      for (int i = 0; i < kAttemptsEach; ++i) {
        // The 8 clients share 4 users by remainder, client 5 using user 1, so bookings of one user
        // overlap too.
        const Response response = client.Request(
            "POST", "/bookings/", R"({"flight_id":)" + flight + "}", users[c % users.size()].auth);
        if (response.status == 200) ++confirmed;
        // Only the expected refusal is counted. Any other failure leaves the total short of 39 and
        // so fails the test.
        if (response.status == 400 && ErrorText(response) == "No seats available") ++refused;
      }
    });
  }
  // Flight updates overlap the bookings without losing a decrement.
  std::thread updater([&] {
    itest::Http client;
    // Sends only the airline. If the update wrote back a seat count it had read earlier, seats
    // already sold would return and the final count would be wrong.
    for (int i = 0; i < 10; ++i) client.Request("PUT", "/flights/" + flight, R"({"airline":"U"})");
  });
  for (auto& client : clients) client.join();
  updater.join();

  EXPECT_EQ(confirmed, kSeats);
  EXPECT_EQ(refused, kClients * kAttemptsEach - kSeats);
  EXPECT_EQ(Seats(flight), "0");
  EXPECT_EQ(Scalar("SELECT count(*) FROM bookings WHERE flight_id = " + flight),
            std::to_string(kSeats));
}

// A second process on the same database (this test, through the store) books
// the same flight as the service: the seat count is kept in the database, so
// the two never sell one seat twice.
TEST_F(BookingsTest, TwoProcessesOnOneDatabaseNeverOversell) {
  // 3 clients with 10 attempts each and 30 attempts through the store make 60 for 30 seats, so
  // neither side alone has to fill the flight.
  constexpr int kSeats = 30;
  constexpr int kStoreAttempts = 30;
  const Account user = NewAccount("twoproc@example.com");
  const std::string flight = NewFlight(kSeats);

  std::atomic<int> confirmedOverHttp{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 3; ++c) {
    clients.emplace_back([&] {
      itest::Http client;
      for (int i = 0; i < 10; ++i) {
        if (client.Request("POST", "/bookings/", R"({"flight_id":)" + flight + "}", user.auth)
                .status == 200) {
          ++confirmedOverHttp;
        }
      }
    });
  }
  itest::StoreLoop loop(database->Name(), 4);
  // Each outcome stays empty until its coroutine has finished, which is checked before the value
  // is used.
  std::vector<std::shared_ptr<std::optional<failure::Expected<>>>> outcomes;
  for (int i = 0; i < kStoreAttempts; ++i) {
    auto booking = std::make_shared<models::Booking>();
    booking->FlightID = std::stoull(flight);
    booking->UserID = user.id;
    // The lambda captures nothing and takes pool and booking as parameters. Parameters live in the
    // coroutine's frame, while captures would be gone with the temporary lambda; the shared
    // pointer keeps the booking alive until the end.
    outcomes.push_back(loop.Spawn([](store::Pool& pool, std::shared_ptr<models::Booking> b)
                                      -> boost::asio::awaitable<failure::Expected<>> {
      co_return co_await store::BookSeat(pool, *b);
    }(loop.Pool(), booking)));
  }
  // Runs before the joins, so that the store's bookings can overlap those of the HTTP clients.
  loop.RunAll();
  for (auto& client : clients) client.join();

  int confirmedInStore = 0;
  for (const auto& outcome : outcomes) {
    ASSERT_TRUE(outcome->has_value());
    if (outcome->value()) ++confirmedInStore;
  }
  // How the seats divide between the two sides changes from run to run; only the sum is fixed.
  EXPECT_EQ(confirmedOverHttp + confirmedInStore, kSeats);
  EXPECT_EQ(Seats(flight), "0");
  EXPECT_EQ(Scalar("SELECT count(*) FROM bookings WHERE flight_id = " + flight),
            std::to_string(kSeats));
}

// When the booking cannot be stored, its seat goes back.
TEST_F(BookingsTest, AFailedInsertGivesTheSeatBack) {
  const Account user = NewAccount("fault@example.com");
  const std::string flight = NewFlight(3);
  database->Exec(R"(
    CREATE FUNCTION refuse_booking() RETURNS trigger LANGUAGE plpgsql AS $$
    BEGIN RAISE EXCEPTION 'bookings are closed'; END $$;
    CREATE TRIGGER refuse_booking BEFORE INSERT ON bookings
      FOR EACH ROW EXECUTE FUNCTION refuse_booking();)");
  const Response response = Book(user, flight, "");
  // Dropped before the checks, so the trigger can't outlast a failure and the booking below can
  // succeed.
  database->Exec("DROP TRIGGER refuse_booking ON bookings; DROP FUNCTION refuse_booking()");
  EXPECT_EQ(response.status, 500);
  // The database's own message, 'bookings are closed', must not reach the client.
  EXPECT_EQ(ErrorText(response), "Internal server error");
  EXPECT_EQ(Seats(flight), "3");
  EXPECT_EQ(Book(user, flight, "").status, 200);
  EXPECT_EQ(Seats(flight), "2");
}

}  // namespace
