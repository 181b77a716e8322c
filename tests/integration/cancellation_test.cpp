// DELETE /bookings/:id: a cancellation gives the seat back and refunds every payment, all in
// one transaction, and a cancelled booking takes no more passengers or payments.

#include <algorithm>
#include <atomic>
#include <barrier>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api.hpp"

namespace {

using itest::Attempt;
using itest::ErrorText;
using itest::Headers;
using itest::IdOf;
using itest::Json;
using itest::Response;

// Drives booking cancellation over HTTP and checks the outcome in the database with SQL, so a
// wrong row shows even when the answer looks right. A typical test makes an account with User,
// books a seat, pays with Pay, cancels with Cancel, then compares the seat count, the booking's
// status and the sorted payment list. The first tests cover one client and its edge cases, a later
// one makes each write of the cancellation fail in turn, and the last three race threads against
// each other. The racing threads use clients of their own, and their answers are read only after
// they are joined.
class CancellationTest : public itest::ApiTest {
 protected:
  Account User() { return NewAccount("cancel" + std::to_string(++accounts) + "@example.com"); }

  Response Cancel(const Account& account, const std::string& booking) {
    return http.Request("DELETE", "/bookings/" + booking, {}, account.auth);
  }

  // The amount goes in unquoted, as a JSON number, and the mode as a string. Nothing is escaped,
  // so callers must pass text that is already valid in those places.
  static std::string Payment(const std::string& booking, const std::string& amount,
                             const std::string& mode) {
    return R"({"booking_id":)" + booking + R"(,"amount":)" + amount + R"(,"payment_mode":")" +
           mode + R"("})";
  }

  Response Pay(const std::string& booking, const std::string& amount, const std::string& mode) {
    return Post("/transactions/", Payment(booking, amount, mode));
  }

  std::string Status(const std::string& booking) {
    return Scalar("SELECT status FROM bookings WHERE id = " + booking);
  }

  // The booking's transactions as "status amount mode", sorted, joined by commas.
  std::string Payments(const std::string& booking) {
    // The query sets no order, so Joined sorts the rows. Equal payments stay separate entries,
    // which lets a test count them.
    std::vector<std::string> rows;
    for (const auto& row : database->Query("SELECT status || ' ' || amount || ' ' || payment_mode "
                                           "FROM transactions WHERE booking_id = " +
                                           booking)) {
      rows.push_back(row[0]);
    }
    return Joined(std::move(rows));
  }

  // Sorts its own copy as text, not by amount: "paid 120.5 card" comes before "paid 30 cash", and
  // "-12.5" before "-5". Expected lists written by hand must follow that order. No rows give an
  // empty string.
  static std::string Joined(std::vector<std::string> rows) {
    std::sort(rows.begin(), rows.end());
    std::string joined;
    for (const std::string& row : rows) joined += (joined.empty() ? "" : ",") + row;
    return joined;
  }

  // Static because GoogleTest builds a new fixture object for each test; an ordinary member would
  // start again at 0 and repeat the addresses.
  static int accounts;
};

int CancellationTest::accounts = 0;

TEST_F(CancellationTest, CancellingGivesTheSeatBackAndRefundsEveryPayment) {
  const Account user = User();
  const std::string flight = NewFlight(3);
  const std::string booking = Book(user, flight);
  // A second booking on the same flight acts as the control: its status and payment must come
  // through the cancellation untouched.
  const std::string neighbour = Book(user, flight);
  ASSERT_FALSE(booking.empty());
  ASSERT_FALSE(neighbour.empty());
  ASSERT_EQ(Pay(booking, "120.5", "card").status, 200);
  ASSERT_EQ(Pay(booking, "30", "cash").status, 200);
  ASSERT_EQ(Pay(booking, "30", "cash").status, 200) << "a second equal payment, refunded as well";
  ASSERT_EQ(Pay(booking, "99", "card").status, 200);
  // The service took this payment as good, so its failure is set by SQL. No money came in, and the
  // cancellation must not refund it.
  database->Exec("UPDATE transactions SET status = 'failed' WHERE amount = 99 AND booking_id = " +
                 booking);
  ASSERT_EQ(Pay(neighbour, "55", "card").status, 200);
  // The booking as it was before, kept to show that CreatedAt stays and UpdatedAt moves on.
  const Response original = http.Request("GET", "/bookings/" + booking, {}, user.auth);
  ASSERT_EQ(original.status, 200) << original.body;
  const auto before = Json(original.body);

  const Response cancelled = Cancel(user, booking);
  ASSERT_EQ(cancelled.status, 200) << cancelled.body;
  const auto answer = Json(cancelled.body);
  EXPECT_EQ(std::to_string(answer["ID"].GetUint64()), booking);
  EXPECT_EQ(answer["status"].GetString(), std::string("cancelled"));
  EXPECT_EQ(answer["user_id"].GetUint64(), user.id);
  EXPECT_EQ(std::to_string(answer["flight_id"].GetUint64()), flight);
  EXPECT_EQ(answer["CreatedAt"].GetString(), std::string(before["CreatedAt"].GetString()));
  EXPECT_TRUE(answer["DeletedAt"].IsNull());
  // PostgreSQL compares the two times as instants, so differences in how the texts write fractions
  // or offsets do not matter. The comparison is strict: an unchanged UpdatedAt fails.
  EXPECT_EQ(
      Scalar("SELECT " + database->Literal(answer["UpdatedAt"].GetString()) + "::timestamptz > " +
             database->Literal(before["UpdatedAt"].GetString()) + "::timestamptz"),
      "t")
      << answer["UpdatedAt"].GetString() << " after " << before["UpdatedAt"].GetString();

  EXPECT_EQ(
      Scalar("SELECT status || ' ' || (deleted_at IS NULL) FROM bookings WHERE id = " + booking),
      "cancelled true")
      << "the row stays";
  // Three seats less two bookings left 1; the one cancellation makes it 2.
  EXPECT_EQ(Seats(flight), "2");
  // Refunds are added as new rows and the payments keep their own status: four payments plus three
  // refunds make seven rows, with none for the failed 99. The two equal refunds show that payments
  // are not merged by amount and mode.
  EXPECT_EQ(Payments(booking),
            "failed 99 card,paid 120.5 card,paid 30 cash,paid 30 cash,"
            "refunded 120.5 card,refunded 30 cash,refunded 30 cash");
  EXPECT_EQ(Status(neighbour), "confirmed");
  EXPECT_EQ(Payments(neighbour), "paid 55 card");
}

TEST_F(CancellationTest, ACancelledBookingStaysReadableAndTakesNothingMore) {
  const Account user = User();
  const std::string flight = NewFlight(2);
  const std::string booking = Book(user, flight);
  ASSERT_FALSE(booking.empty());
  ASSERT_EQ(Pay(booking, "40", "card").status, 200);
  ASSERT_EQ(Cancel(user, booking).status, 200);
  // Taking updated_at along with the status reveals a repeated cancellation that rewrites the row
  // with the same status.
  const std::string row =
      Scalar("SELECT updated_at || ' ' || status FROM bookings WHERE id = " + booking);
  const std::string payments = Payments(booking);
  // Counts the whole table, which is enough because the figure is only compared with itself after
  // the refused request.
  const std::string passengers = Scalar("SELECT count(*) FROM passengers");

  const Response again = Cancel(user, booking);
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_EQ(ErrorText(again), "Booking already cancelled");
  // One body serves both routes: it has a name for the passenger and an amount for the payment, so
  // the refusal comes from the booking's state and not from a field left out.
  for (const char* target : {"/passengers/", "/transactions/"}) {
    const Response refused =
        Post(target, R"({"booking_id":)" + booking + R"(,"name":"A","amount":5})");
    EXPECT_EQ(refused.status, 409) << target << " " << refused.body;
    EXPECT_EQ(ErrorText(refused), "Booking is cancelled") << target;
  }
  EXPECT_EQ(Scalar("SELECT updated_at || ' ' || status FROM bookings WHERE id = " + booking), row);
  EXPECT_EQ(Seats(flight), "2");
  EXPECT_EQ(Payments(booking), payments);
  EXPECT_EQ(Scalar("SELECT count(*) FROM passengers"), passengers);

  // Cancelling is not deleting: the booking must still be found by its id and in its owner's list.
  const Response one = http.Request("GET", "/bookings/" + booking, {}, user.auth);
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(Json(one.body)["status"].GetString(), std::string("cancelled"));
  const Response list = http.Request("GET", "/bookings/", {}, user.auth);
  ASSERT_EQ(list.status, 200) << list.body;
  const auto bookings = Json(list.body);
  ASSERT_TRUE(bookings.IsArray());
  ASSERT_EQ(bookings.Size(), 1U);
  EXPECT_EQ(std::to_string(bookings[0]["ID"].GetUint64()), booking);
  EXPECT_EQ(bookings[0]["status"].GetString(), std::string("cancelled"));
}

TEST_F(CancellationTest, RefusedCancellationsChangeNothing) {
  const Account owner = User();
  const Account stranger = User();
  const std::string flight = NewFlight(5);
  const std::string mine = Book(owner, flight);
  const std::string theirs = Book(stranger, flight);
  // This booking is soft-deleted by SQL below, not cancelled, so its seat stays taken and counts
  // in the total at the end.
  const std::string gone = Book(owner, flight);
  ASSERT_FALSE(mine.empty() || theirs.empty() || gone.empty());
  database->Exec("UPDATE bookings SET deleted_at = now() WHERE id = " + gone);
  const Headers forged = {{"Authorization", "Bearer not.a.token"}};
  struct Case {
    std::string name;
    std::string target;
    Headers headers;
    int status;
    std::string error;     // the JSON error, when the answer is one
    std::string body;      // the whole body otherwise
    std::string location;  // for a redirect
  };
  // The first six cases share one answer, so a caller cannot tell another user's booking from one
  // that does not exist. The twenty-digit id is above 18446744073709551615, the largest unsigned
  // 64-bit number, and must be refused like any unknown id, not wrapped round to another. The
  // trailing slash redirects even without a token, so the redirect comes before the token check.
  const std::vector<Case> cases = {
      {"another user's", "/bookings/" + theirs, owner.auth, 404, "Booking not found", "", ""},
      {"soft-deleted", "/bookings/" + gone, owner.auth, 404, "Booking not found", "", ""},
      {"missing", "/bookings/99999999", owner.auth, 404, "Booking not found", "", ""},
      {"zero", "/bookings/0", owner.auth, 404, "Booking not found", "", ""},
      {"not a number", "/bookings/abc", owner.auth, 404, "Booking not found", "", ""},
      {"beyond 64 bits", "/bookings/99999999999999999999", owner.auth, 404, "Booking not found", "",
       ""},
      {"no token", "/bookings/" + mine, {}, 401, "Authorization header missing or invalid", "", ""},
      {"forged token", "/bookings/" + mine, forged, 401, "Invalid or expired token", "", ""},
      {"trailing slash", "/bookings/" + mine + "/", {}, 307, "", "", "/bookings/" + mine},
      {"trailing slash, token", "/bookings/" + mine + "/", owner.auth, 307, "", "",
       "/bookings/" + mine},
      {"no id", "/bookings", owner.auth, 404, "", "404 page not found", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Response response = http.Request("DELETE", c.target, {}, c.headers);
    EXPECT_EQ(response.status, c.status) << response.body;
    // An empty expected field means "not checked", so each case compares only the parts of the
    // answer that it fills in.
    if (!c.error.empty()) {
      EXPECT_EQ(ErrorText(response), c.error);
    }
    if (!c.body.empty()) {
      EXPECT_EQ(response.body, c.body);
    }
    if (!c.location.empty()) {
      EXPECT_EQ(response.Header("Location"), c.location);
    }
  }
  // Reads the rows directly, so the soft-deleted booking is included. Its status must stay
  // confirmed like the other two.
  EXPECT_EQ(Scalar("SELECT string_agg(status, ',' ORDER BY id) FROM bookings WHERE id IN (" + mine +
                   "," + theirs + "," + gone + ")"),
            "confirmed,confirmed,confirmed");
  // Five seats less three bookings; a refused cancellation that still gave a seat back would make
  // it 3.
  EXPECT_EQ(Seats(flight), "2");
}

TEST_F(CancellationTest, ADeletedFlightStillGetsTheSeatBack) {
  const Account user = User();
  const std::string flight = NewFlight(2);
  const std::string booking = Book(user, flight);
  ASSERT_FALSE(booking.empty());
  ASSERT_EQ(http.Request("DELETE", "/flights/" + flight).status, 200);
  const Response cancelled = Cancel(user, booking);
  EXPECT_EQ(cancelled.status, 200) << cancelled.body;
  // Booking took the count from 2 to 1 and the cancellation brings it back to 2, while deleted_at
  // shows that the flight itself was not revived.
  EXPECT_EQ(Scalar("SELECT seats_available || ' ' || (deleted_at IS NOT NULL) FROM flights "
                   "WHERE id = " +
                   flight),
            "2 true");
  EXPECT_EQ(Status(booking), "cancelled");
}

// Seat counts are stored as sent, up to the largest a bigint holds: a seat given back stops
// there, and the cancellation goes through.
TEST_F(CancellationTest, ASeatGivenBackStopsAtTheLargestCount) {
  struct Case {
    std::string stored;
    std::string afterCancelling;
  };
  // 9223372036854775807 is 2^63 - 1. At that value adding one would overflow, so the count stays;
  // one below it, the count lands exactly on the limit. A negative count has no special treatment:
  // -3 becomes -2.
  const std::vector<Case> cases = {
      {"9223372036854775807", "9223372036854775807"},
      {"9223372036854775806", "9223372036854775807"},
      {"-3", "-2"},
  };
  const Account user = User();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    const std::string flight = NewFlight(1);
    const std::string booking = Book(user, flight);
    ASSERT_FALSE(booking.empty());
    // The count is overwritten after the booking, because booking takes a seat itself and would
    // shift the value under test.
    const Response put =
        http.Request("PUT", "/flights/" + flight, R"({"seats_available":)" + c.stored + "}");
    ASSERT_EQ(put.status, 200) << put.body;
    ASSERT_EQ(Seats(flight), c.stored);
    const Response cancelled = Cancel(user, booking);
    EXPECT_EQ(cancelled.status, 200) << cancelled.body;
    EXPECT_EQ(Status(booking), "cancelled");
    EXPECT_EQ(Seats(flight), c.afterCancelling);
  }
}

// A refund repeats its payment's amount as it was stored, whatever its sign.
TEST_F(CancellationTest, ARefundRepeatsItsPaymentsAmountAsStored) {
  const Account user = User();
  const std::string booking = Book(user, NewFlight(1));
  ASSERT_FALSE(booking.empty());
  // All three are accepted as payments, so each needs its refund, the zero one included. The
  // refund keeps the sign: -5 is refunded as -5, not 5.
  for (const char* amount : {"0", "-5", "-12.5"}) {
    ASSERT_EQ(Pay(booking, amount, "card").status, 200) << amount;
  }
  ASSERT_EQ(Cancel(user, booking).status, 200);
  EXPECT_EQ(Payments(booking),
            "paid -12.5 card,paid -5 card,paid 0 card,"
            "refunded -12.5 card,refunded -5 card,refunded 0 card");
}

TEST_F(CancellationTest, PaymentsAreIndexedByBooking) {
  const itest::Rows rows = database->Query(
      "SELECT tablename, indexdef FROM pg_indexes WHERE indexname = 'idx_transactions_booking_id'");
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_EQ(rows[0][0], "transactions");
  // The closing bracket right after the name means the index covers that column alone; a composite
  // index would not contain this text.
  EXPECT_NE(rows[0][1].find("(booking_id)"), std::string::npos) << rows[0][1];
}

// A fault anywhere inside the cancellation undoes all of it.
TEST_F(CancellationTest, AFaultInsideTheCancellationLeavesNothingPartial) {
  struct Fault {
    std::string name;
    std::string table;
    // Follows the trigger's name in CREATE TRIGGER. The table is kept apart because DROP TRIGGER
    // needs it by itself.
    std::string when;  // the trigger's timing and event
  };
  // One fault for each table the cancellation writes. The triggers fire after the row is changed,
  // so there is always a write to undo, and whatever order the service writes in, some faults
  // strike when earlier writes are already done.
  const std::vector<Fault> faults = {
      {"refund insert", "transactions",
       "AFTER INSERT ON transactions FOR EACH ROW "
       "WHEN (NEW.status = 'refunded')"},
      {"seat update", "flights", "AFTER UPDATE ON flights FOR EACH ROW"},
      {"status update", "bookings", "AFTER UPDATE ON bookings FOR EACH ROW"},
  };
  // One function serves all three triggers. Its exception aborts the statement that fired it, and
  // with it the surrounding transaction.
  database->Exec(R"(
    CREATE FUNCTION injected_fault() RETURNS trigger LANGUAGE plpgsql AS $$
    BEGIN RAISE EXCEPTION 'injected fault'; END $$;)");
  const Account user = User();
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name);
    const std::string flight = NewFlight(4);
    const std::string booking = Book(user, flight);
    ASSERT_FALSE(booking.empty());
    ASSERT_EQ(Pay(booking, "25", "card").status, 200);
    const std::string row =
        Scalar("SELECT updated_at || ' ' || status FROM bookings WHERE id = " + booking);

    // The trigger exists for this one request only. It is made after booking and paying, whose own
    // writes could set it off, and dropped before the checks so that the retry runs without it.
    database->Exec("CREATE TRIGGER injected_fault " + fault.when +
                   " EXECUTE FUNCTION injected_fault()");
    const Response failed = Cancel(user, booking);
    database->Exec("DROP TRIGGER injected_fault ON " + fault.table);
    EXPECT_EQ(failed.status, 500) << failed.body;
    EXPECT_EQ(ErrorText(failed), "Internal server error");
    EXPECT_EQ(Scalar("SELECT updated_at || ' ' || status FROM bookings WHERE id = " + booking),
              row);
    // Four seats less this booking, so no seat came back from the failed attempt.
    EXPECT_EQ(Seats(flight), "3");
    EXPECT_EQ(Payments(booking), "paid 25 card");

    // The retry shows that the failure left the booking fully cancellable: a status that had stuck
    // would answer 409, and a leftover refund would appear twice in the list.
    const Response retried = Cancel(user, booking);
    EXPECT_EQ(retried.status, 200) << retried.body;
    EXPECT_EQ(Seats(flight), "4");
    EXPECT_EQ(Payments(booking), "paid 25 card,refunded 25 card");
  }
  database->Exec("DROP FUNCTION injected_fault()");
}

// Many clients cancel one booking at once: one cancellation wins, once.
TEST_F(CancellationTest, SimultaneousCancellationsOfOneBookingSucceedOnce) {
  constexpr int kRounds = 3;
  constexpr int kClients = 8;
  const Account user = User();
  // One seat a round is more than enough, since each round's cancellation gives its seat back.
  const std::string flight = NewFlight(kRounds);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string booking = Book(user, flight);
    ASSERT_FALSE(booking.empty());
    ASSERT_EQ(Pay(booking, "10", "card").status, 200);
    ASSERT_EQ(Pay(booking, "20", "cash").status, 200);
    const std::string seats = Seats(flight);

    // A latch works only once, so each round makes a new one. It holds the threads until all eight
    // have arrived, which makes their requests overlap.
    std::latch start(kClients);
    std::vector<Response> answers(kClients);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      // The index is captured by value because the loop changes it while threads run. The rest is
      // captured by reference and outlives them, as they are joined within the round.
      clients.emplace_back([&, c] {
        itest::Http client;
        start.arrive_and_wait();
        // Each thread writes only its own element of a vector sized beforehand, so no lock is
        // needed.
        answers[c] = Attempt(client, "DELETE", "/bookings/" + booking, "", user.auth);
      });
    }
    for (auto& client : clients) client.join();

    int cancelled = 0;
    for (const Response& answer : answers) {
      if (answer.status == 200) {
        ++cancelled;
      } else {
        EXPECT_EQ(answer.status, 409) << answer.body;
        EXPECT_EQ(ErrorText(answer), "Booking already cancelled");
      }
    }
    EXPECT_EQ(cancelled, 1);
    // One seat comes back, not one for each client; the list below likewise allows one refund for
    // each payment.
    EXPECT_EQ(std::stoi(Seats(flight)), std::stoi(seats) + 1);
    EXPECT_EQ(Payments(booking), "paid 10 card,paid 20 cash,refunded 10 card,refunded 20 cash");
  }
}

// Bookings and cancellations race on one flight: the seat count always matches the bookings
// that are still confirmed.
TEST_F(CancellationTest, BookingsAndCancellationsOnOneFlightKeepTheSeatCount) {
  // Eight of twelve seats are held, leaving 4 free. The bookers make 4 * 5 = 20 attempts for at
  // most 4 + 8 = 12 seats, so at least 8 must be refused however the race goes.
  constexpr int kSeats = 12;
  constexpr int kHeld = 8;  // booked first, then cancelled during the race
  constexpr int kBookers = 4;
  constexpr int kAttemptsEach = 5;
  std::vector<Account> users;
  for (int i = 0; i < kBookers; ++i) users.push_back(User());
  const std::string flight = NewFlight(kSeats);
  std::vector<std::string> held;
  for (int i = 0; i < kHeld; ++i) held.push_back(Book(users[i % kBookers], flight));
  ASSERT_EQ(Seats(flight), std::to_string(kSeats - kHeld));

  std::atomic<int> booked{0};
  std::atomic<int> cancelled{0};
  std::atomic<int> unexpected{0};
  // Two threads for each user, one booking and one cancelling, so eight arrivals open the start.
  std::latch start(2 * kBookers);
  std::vector<std::thread> clients;
  for (int c = 0; c < kBookers; ++c) {
    clients.emplace_back([&, c] {
      itest::Http client;
      start.arrive_and_wait();
      for (int i = 0; i < kAttemptsEach; ++i) {
        const Response response =
            Attempt(client, "POST", "/bookings/", R"({"flight_id":)" + flight + "}", users[c].auth);
        // Being refused for want of seats is a fair result here, as it depends on how many
        // cancellations came first. Any other refusal counts as unexpected.
        if (response.status == 200) {
          ++booked;
        } else if (response.status != 400 || ErrorText(response) != "No seats available") {
          ++unexpected;
        }
      }
    });
    clients.emplace_back([&, c] {
      itest::Http client;
      start.arrive_and_wait();
      // Steps through the bookings this user made: thread 1 takes held[1] and held[5]. Each
      // booking is cancelled once, by its owner, so each request must succeed.
      for (int i = c; i < kHeld; i += kBookers) {
        const Response response =
            Attempt(client, "DELETE", "/bookings/" + held[i], "", users[i % kBookers].auth);
        (response.status == 200 ? cancelled : unexpected)++;
      }
    });
  }
  for (auto& client : clients) client.join();

  EXPECT_EQ(unexpected, 0);
  EXPECT_EQ(cancelled, kHeld);
  const int confirmed = std::stoi(
      Scalar("SELECT count(*) FROM bookings WHERE status = 'confirmed' AND flight_id = " + flight));
  // All the bookings made beforehand are cancelled by now, so the confirmed ones are exactly those
  // won in the race.
  EXPECT_EQ(confirmed, booked);
  EXPECT_EQ(std::stoi(Seats(flight)), kSeats - confirmed);
  EXPECT_GE(std::stoi(Seats(flight)), 0);
}

// A payment racing the cancellation of its booking is either refunded with the others or
// refused: a cancelled booking never keeps money.
TEST_F(CancellationTest, APaymentRacingTheCancellationIsRefundedOrRefused) {
  constexpr int kRounds = 16;
  const Account user = User();
  const std::string flight = NewFlight(kRounds);
  std::vector<std::string> bookings;
  for (int i = 0; i < kRounds; ++i) {
    bookings.push_back(Book(user, flight));
    ASSERT_FALSE(bookings.back().empty());
    ASSERT_EQ(Pay(bookings.back(), "100", "card").status, 200);
  }

  // Unlike a latch, a barrier can be used again, so one is enough to start the payment and the
  // cancellation together in each round.
  std::barrier sync(2);
  std::vector<Response> payments(kRounds);
  std::vector<Response> cancellations(kRounds);
  std::thread payer([&] {
    itest::Http client;
    for (int i = 0; i < kRounds; ++i) {
      sync.arrive_and_wait();
      // The racing amounts run from 1 to 16 and never equal the first payment's 100, so the final
      // list shows which payment each row belongs to.
      payments[i] = Attempt(client, "POST", "/transactions/",
                            Payment(bookings[i], std::to_string(i + 1), "card"), {});
    }
  });
  std::thread canceller([&] {
    itest::Http client;
    for (int i = 0; i < kRounds; ++i) {
      sync.arrive_and_wait();
      cancellations[i] = Attempt(client, "DELETE", "/bookings/" + bookings[i], "", user.auth);
    }
  });
  payer.join();
  canceller.join();

  for (int i = 0; i < kRounds; ++i) {
    SCOPED_TRACE("round " + std::to_string(i));
    // The cancellation must succeed in every round; only the payment may lose the race.
    EXPECT_EQ(cancellations[i].status, 200) << cancellations[i].body;
    std::vector<std::string> expected = {"paid 100 card", "refunded 100 card"};
    // An accepted payment must have a refund too. In round 4 the list is then "paid 100 card,paid
    // 5 card,refunded 100 card,refunded 5 card"; a refused payment must leave no row at all.
    if (payments[i].status == 200) {
      const std::string amount = std::to_string(i + 1);
      expected.push_back("paid " + amount + " card");
      expected.push_back("refunded " + amount + " card");
    } else {
      EXPECT_EQ(payments[i].status, 409) << payments[i].body;
      EXPECT_EQ(ErrorText(payments[i]), "Booking is cancelled");
    }
    EXPECT_EQ(Payments(bookings[i]), Joined(expected));
  }
  EXPECT_EQ(Seats(flight), std::to_string(kRounds));
}

}  // namespace
