// Idempotency-Key on the creating routes: a retry with the same key and body gets the first
// answer back and changes nothing; the same key with another body is refused.

#include <chrono>
#include <exception>
#include <latch>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api.hpp"

namespace {

using namespace std::chrono_literals;
using itest::ErrorText;
using itest::Headers;
using itest::IdOf;
using itest::Json;
using itest::Keyed;
using itest::Response;

// The tests tell a replayed answer from a fresh run by this header: a replay carries it with the
// value "true", while a request that ran or was refused must not carry it at all.
constexpr const char* kReplayed = itest::kReplayedHeader;
constexpr const char* kReplays = "idempotency_replays_total";
constexpr const char* kConflicts = "idempotency_conflicts_total";
constexpr const char* kDifferentRequest = "Idempotency-Key was used with a different request";

// The sum of every series of a counter, whatever its labels.
double MetricTotal(const std::string& exposition, const std::string& name) {
  // Reads the text exposition one line at a time. A counter with no series yet adds up to 0, so a
  // baseline can be taken before the first event is counted.
  std::istringstream lines(exposition);
  double total = 0;
  for (std::string line; std::getline(lines, line);) {
    // Comment lines start with '#' and fail the prefix test. A line equal to the bare name is
    // skipped as well, which keeps the index name.size() on the next line inside the string.
    if (!line.starts_with(name) || line.size() == name.size()) continue;
    // The name must end here, at a space or at the opening brace of the labels. Otherwise a longer
    // metric name that starts with this one would be added to the sum.
    if (line[name.size()] != ' ' && line[name.size()] != '{') continue;
    // The value is taken from after the last space, so spaces inside label values do no harm: a
    // line ending in `"} 3` adds 3. This relies on the value being the last field of the line;
    // std::stod throws if no number stands there.
    total += std::stod(line.substr(line.rfind(' ') + 1));
  }
  return total;
}

// Fixture for tests that call the service over HTTP and then look into its database. Counts and
// metrics are compared with values read earlier in the same test, so a test does not depend on
// empty tables or on counters that start at zero.
class IdempotencyTest : public itest::ApiTest {
 protected:
  // A creating route with a valid body, and the table its records go to.
  struct Route {
    // Also serves as the suffix of the test keys, which gives each route its own key, and as the
    // value some tests select routes by.
    std::string name;
    std::string target;
    std::string body;
    // Empty for the routes that are called without a user; the booking route carries the user's
    // headers.
    Headers auth;
    std::string table;
  };

  // Builds one request for each creating route. The ids are spliced in as bare JSON numbers, so an
  // empty id would give a malformed body; callers assert that the booking id is not empty first.
  // The bodies are fixed text, so sending the same Route twice sends identical bytes, which a
  // replay depends on.
  static std::vector<Route> Routes(const Account& user, const std::string& flight,
                                   const std::string& booking) {
    return {
        {"flights", "/flights/", R"({"airline":"Idem","seats_available":7})", {}, "flights"},
        {"bookings", "/bookings/", R"({"flight_id":)" + flight + "}", user.auth, "bookings"},
        {"passengers",
         "/passengers/",
         R"({"booking_id":)" + booking + R"(,"name":"P","age":30,"gender":"F"})",
         {},
         "passengers"},
        {"transactions",
         "/transactions/",
         R"({"booking_id":)" + booking + R"(,"amount":12.5,"payment_mode":"card"})",
         {},
         "transactions"},
    };
  }

  // The running number gives each call a different address, so one test can hold several users.
  Account User() { return NewAccount("idem" + std::to_string(++accounts) + "@example.com"); }

  // Sends the route's own headers together with the key. Tests that need a request without a key
  // call Post directly with route.auth.
  Response Send(const Route& route, const std::string& key) {
    return Post(route.target, route.body, Keyed(key, route.auth));
  }

  // The count comes back as text: tests compare it as it is to show that nothing changed, and pass
  // it through std::stoi where they expect a difference. The table name goes into the SQL
  // unquoted, so pass fixed names like those in Routes.
  std::string Records(const std::string& table) { return Scalar("SELECT count(*) FROM " + table); }

  std::string StoredKeys() { return Scalar("SELECT count(*) FROM idempotency_keys"); }

  // Fetches the metrics anew on each call, so a baseline has to be read before the requests it is
  // meant to measure.
  double Metric(const std::string& name) { return MetricTotal(itest::MetricsText(http), name); }

  // Static because GoogleTest builds a new fixture object for each test: an ordinary member would
  // start again at 0 and hand out the same addresses. Derived fixtures share this counter.
  static int accounts;
};

int IdempotencyTest::accounts = 0;

// Runs each route once and then repeats it twice with the same key, checking the answer, the
// record count and the stored key after the first run.
TEST_F(IdempotencyTest, ARetryGetsTheFirstAnswerBackAndChangesNothing) {
  const Account user = User();
  // The retried booking takes the last seat: its replay must not find the flight full.
  const std::string lastSeat = NewFlight(1);
  // The booking that the passenger and the transaction refer to is made on a flight of its own,
  // which leaves the single seat of lastSeat for the keyed booking.
  const std::string booking = Book(user, NewFlight(3));
  ASSERT_FALSE(booking.empty());
  const double replays = Metric(kReplays);
  int replayed = 0;
  for (const Route& route : Routes(user, lastSeat, booking)) {
    SCOPED_TRACE(route.name);
    const std::string key = "retry-" + route.name;
    const std::string before = Records(route.table);
    const Response first = Send(route, key);
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_FALSE(first.HasHeader(kReplayed));
    const std::string after = Records(route.table);
    EXPECT_EQ(std::stoi(after), std::stoi(before) + 1);
    // The row is looked up by the answer's text, so the test needs to know nothing about how the
    // key itself is stored. Exactly one match is expected, which holds as long as no two stored
    // answers are alike.
    EXPECT_EQ(Scalar("SELECT count(*) FROM idempotency_keys WHERE status = 200 AND body = " +
                     database->Literal(first.body)),
              "1")
        << "the answer is stored with its key";

    // Two retries show that answering from the stored key does not use it up.
    for (int attempt = 0; attempt < 2; ++attempt) {
      const Response replay = Send(route, key);
      EXPECT_EQ(replay.status, 200) << replay.body;
      EXPECT_EQ(replay.body, first.body);
      EXPECT_EQ(replay.Header(kReplayed), "true");
      ++replayed;
    }
    // Compared with the count after the first run, not with the one before it: the record created
    // by that run must stay the only addition.
    EXPECT_EQ(Records(route.table), after);
  }
  EXPECT_EQ(Seats(lastSeat), "0");
  // Four routes with two retries each make 8 replays. The first runs must not be counted.
  EXPECT_EQ(Metric(kReplays), replays + replayed);
}

// Binds one key to a flight body and another to a booking body, then sends each key with different
// bodies. A refusal must create nothing and must leave the stored answer in place.
TEST_F(IdempotencyTest, AKeyUsedWithAnotherBodyIsRefused) {
  const Account user = User();
  const std::string flight = NewFlight(3);
  const std::string other = NewFlight(3);
  const std::string flightBody = R"({"airline":"Idem","seats_available":3})";
  const std::string bookingBody = R"({"flight_id":)" + flight + "}";
  const Response flightFirst = Post("/flights/", flightBody, Keyed("conflict-flight"));
  ASSERT_EQ(flightFirst.status, 200) << flightFirst.body;
  const Response bookingFirst =
      Post("/bookings/", bookingBody, Keyed("conflict-booking", user.auth));
  ASSERT_EQ(bookingFirst.status, 200) << bookingFirst.body;
  struct Case {
    std::string name;
    std::string target;
    std::string body;
    Headers headers;
  };
  // The comparison is on the body as sent, not on its meaning: reordered fields or one extra space
  // already make it a different request. The empty body and the lone bracket get the same 422, not
  // a binding error, because the used key is noticed before the body is parsed.
  const std::vector<Case> cases = {
      {"another value", "/flights/", R"({"airline":"Idem","seats_available":4})",
       Keyed("conflict-flight")},
      {"the same fields in another order", "/flights/", R"({"seats_available":3,"airline":"Idem"})",
       Keyed("conflict-flight")},
      {"one more space", "/flights/", R"({"airline": "Idem","seats_available":3})",
       Keyed("conflict-flight")},
      {"an empty body", "/flights/", "", Keyed("conflict-flight")},
      {"a body that does not bind", "/flights/", "[", Keyed("conflict-flight")},
      {"another flight", "/bookings/", R"({"flight_id":)" + other + "}",
       Keyed("conflict-booking", user.auth)},
  };
  // Read after the two first requests, so that any further flight counts as a fault of the refused
  // ones.
  const std::string flights = Records("flights");
  const double conflicts = Metric(kConflicts);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Response response = Post(c.target, c.body, c.headers);
    EXPECT_EQ(response.status, 422) << response.body;
    EXPECT_EQ(ErrorText(response), kDifferentRequest);
    EXPECT_FALSE(response.HasHeader(kReplayed));
  }
  // Each of the six cases must raise the conflict counter by one.
  EXPECT_EQ(Metric(kConflicts), conflicts + static_cast<double>(cases.size()));
  EXPECT_EQ(Records("flights"), flights);
  // The first booking took one of the three seats of `flight`; the refused booking must leave
  // `other` at three.
  EXPECT_EQ(Seats(flight) + " " + Seats(other), "2 3");

  // The refusals left the key as it was.
  const Response replay = Post("/flights/", flightBody, Keyed("conflict-flight"));
  EXPECT_EQ(replay.status, 200);
  EXPECT_EQ(replay.body, flightFirst.body);
  EXPECT_EQ(replay.Header(kReplayed), "true");
}

// One key is used on four routes and by two users. Each first use must run as if the key were new,
// and each later use must find the answer that belongs to its own route and caller.
TEST_F(IdempotencyTest, KeysBelongToTheirRouteAndToTheCallerOfABooking) {
  const Account alice = User();
  const Account bob = User();
  const std::string flight = NewFlight(5);
  const std::string booking = Book(alice, flight);
  ASSERT_FALSE(booking.empty());
  const std::string key = "shared-key";
  for (const Route& route : Routes(alice, flight, booking)) {
    SCOPED_TRACE(route.name);
    // Read inside the loop, since each route writes to its own table.
    const std::string before = Records(route.table);
    const Response response = Send(route, key);
    EXPECT_EQ(response.status, 200) << response.body;
    EXPECT_FALSE(response.HasHeader(kReplayed));
    EXPECT_EQ(std::stoi(Records(route.table)), std::stoi(before) + 1);
  }
  // The same body Alice sent through Routes, so that her request and Bob's differ in nothing but
  // the caller.
  const std::string body = R"({"flight_id":)" + flight + "}";
  const Response bobs = Post("/bookings/", body, Keyed(key, bob.auth));
  ASSERT_EQ(bobs.status, 200) << bobs.body;
  EXPECT_FALSE(bobs.HasHeader(kReplayed));
  EXPECT_EQ(Json(bobs.body)["user_id"].GetUint64(), bob.id);
  // Five seats, less Alice's setup booking, her keyed booking and Bob's keyed booking, leave two.
  EXPECT_EQ(Seats(flight), "2");

  // Bob's use of the key must not have replaced Alice's entry, so she gets her own booking back
  // and not his.
  const Response alicesAgain = Post("/bookings/", body, Keyed(key, alice.auth));
  EXPECT_EQ(alicesAgain.Header(kReplayed), "true");
  EXPECT_EQ(Json(alicesAgain.body)["user_id"].GetUint64(), alice.id);
  EXPECT_NE(IdOf(alicesAgain), IdOf(bobs));
  const Response bobsAgain = Post("/bookings/", body, Keyed(key, bob.auth));
  EXPECT_EQ(bobsAgain.Header(kReplayed), "true");
  EXPECT_EQ(bobsAgain.body, bobs.body);
  EXPECT_EQ(Seats(flight), "2");
  // The three bookings behind the seat count; the two replays added none.
  EXPECT_EQ(Scalar("SELECT count(*) FROM bookings WHERE flight_id = " + flight), "3");
}

TEST_F(IdempotencyTest, KeysOutsideTheAllowedFormAreRefused) {
  std::string visible;
  // Collects the 94 characters from '!' to '~', which leaves out the space (0x20) and DEL (0x7F).
  // The loop ends even where char is signed, because 0x7F still fits.
  for (char c = 0x21; c <= 0x7E; ++c) visible += c;
  struct Case {
    std::string name;
    Headers headers;
    bool valid;
  };
  // The lengths 255 and 256 lie on either side of the limit. Nesting Keyed sends the header twice,
  // and that is refused even when both values are equal. The valid keys all differ, so none of
  // them meets an entry left by an earlier case.
  const std::vector<Case> cases = {
      {"one character", Keyed("!"), true},
      {"255 characters", Keyed(std::string(255, 'k')), true},
      {"every visible character", Keyed(visible), true},
      {"empty", Keyed(""), false},
      {"256 characters", Keyed(std::string(256, 'l')), false},
      {"a space inside", Keyed("two words"), false},
      {"a tab inside", Keyed("tab\tbed"), false},
      {"beyond ASCII", Keyed("caf\xC3\xA9"), false},
      {"sent twice alike", Keyed("twice", Keyed("twice")), false},
      {"sent twice unlike", Keyed("twice-a", Keyed("twice-b")), false},
  };
  const std::string body = R"({"airline":"Form"})";
  const double replays = Metric(kReplays);
  const double conflicts = Metric(kConflicts);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Read again for each case, because every valid case adds a flight and a stored key.
    const std::string flights = Records("flights");
    const std::string keys = StoredKeys();
    const Response response = Post("/flights/", body, c.headers);
    if (c.valid) {
      EXPECT_EQ(response.status, 200) << response.body;
      EXPECT_EQ(std::stoi(Records("flights")), std::stoi(flights) + 1);
      // A second request with the same headers proves that the long or unusual key was kept whole:
      // it has to match its own entry to be replayed.
      const Response replay = Post("/flights/", body, c.headers);
      EXPECT_EQ(replay.Header(kReplayed), "true") << "stored under exactly that key";
      EXPECT_EQ(replay.body, response.body);
    } else {
      EXPECT_EQ(response.status, 400) << response.body;
      EXPECT_EQ(ErrorText(response), "Invalid Idempotency-Key");
      EXPECT_EQ(Records("flights"), flights);
      EXPECT_EQ(StoredKeys(), keys);
    }
  }
  // The three valid cases are replayed once each. A key of the wrong form counts as neither a
  // replay nor a conflict.
  EXPECT_EQ(Metric(kReplays), replays + 3);
  EXPECT_EQ(Metric(kConflicts), conflicts);
}

// The guard answers first, then the key's form, then an earlier use of the key, then the body.
TEST_F(IdempotencyTest, ChecksRunInOrder) {
  const Account user = User();
  const std::string flight = NewFlight(3);
  const std::string booking = R"({"flight_id":)" + flight + "}";
  const std::string valid = R"({"airline":"Order"})";
  const Headers forged = {{"Authorization", "Bearer not.a.token"}};
  struct Step {
    std::string name;
    std::string target;
    std::string body;
    Headers headers;
    int status;
    std::string error;
  };
  // Most steps break two rules at once, and the error shows which check answered first. The last
  // three depend on their order: the bad body fails and leaves the key "order" free, the good body
  // then takes it, and after that the same bad body gets 422 instead of its parse error.
  const std::vector<Step> steps = {
      {"no token, bad key", "/bookings/", booking, Keyed("a b"), 401,
       "Authorization header missing or invalid"},
      {"forged token, bad key", "/bookings/", booking, Keyed("a b", forged), 401,
       "Invalid or expired token"},
      {"token, bad key", "/bookings/", booking, Keyed("a b", user.auth), 400,
       "Invalid Idempotency-Key"},
      {"bad key, bad body", "/flights/", "[", Keyed(""), 400, "Invalid Idempotency-Key"},
      {"good key, bad body", "/flights/", "[", Keyed("order"), 400, "unexpected EOF"},
      {"the same key, now a good body", "/flights/", valid, Keyed("order"), 200, ""},
      {"the bad body again", "/flights/", "[", Keyed("order"), 422, kDifferentRequest},
  };
  const std::string flights = Records("flights");
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const Response response = Post(step.target, step.body, step.headers);
    EXPECT_EQ(response.status, step.status) << response.body;
    EXPECT_FALSE(response.HasHeader(kReplayed));
    // An empty error marks the step that is expected to succeed, whose body has no error text to
    // compare.
    if (!step.error.empty()) {
      EXPECT_EQ(ErrorText(response), step.error);
    }
  }
  // Of the seven steps, just the one answered with 200 may create a flight, and none of the
  // booking steps may take a seat.
  EXPECT_EQ(std::stoi(Records("flights")), std::stoi(flights) + 1);
  EXPECT_EQ(Seats(flight), "3");
}

// Only a 200 is kept: a refused request sent again with the same key and body runs again.
TEST_F(IdempotencyTest, RefusedRequestsAreNotRemembered) {
  const Account user = User();
  const std::string flight = NewFlight(0);
  const std::string body = R"({"flight_id":)" + flight + "}";
  const Headers headers = Keyed("full-flight", user.auth);
  const std::string keys = StoredKeys();

  const Response full = Post("/bookings/", body, headers);
  EXPECT_EQ(full.status, 400) << full.body;
  EXPECT_EQ(ErrorText(full), "No seats available");
  const std::string missing = R"({"booking_id":987654,"name":"Nobody"})";
  // A single request could not show whether the 404 was kept; the second attempt would come back
  // marked as a replay if it had been.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const Response response = Post("/passengers/", missing, Keyed("no-booking"));
    EXPECT_EQ(response.status, 404) << response.body;
    EXPECT_EQ(ErrorText(response), "Booking not found");
    EXPECT_FALSE(response.HasHeader(kReplayed));
  }
  EXPECT_EQ(StoredKeys(), keys);

  // Frees a seat directly in the database, so the very same request can now succeed. Had the
  // earlier 400 been stored under the key, it would be returned here again.
  database->Exec("UPDATE flights SET seats_available = 1 WHERE id = " + flight);
  const Response booked = Post("/bookings/", body, headers);
  ASSERT_EQ(booked.status, 200) << booked.body;
  EXPECT_FALSE(booked.HasHeader(kReplayed));
  EXPECT_EQ(Seats(flight), "0");
  // Once the request has succeeded, the key is bound, and the next retry is a replay like any
  // other.
  const Response replay = Post("/bookings/", body, headers);
  EXPECT_EQ(replay.status, 200);
  EXPECT_EQ(replay.body, booked.body);
  EXPECT_EQ(replay.Header(kReplayed), "true");
}

// Many clients send the same keyed request at once: one runs, the others get its answer.
TEST_F(IdempotencyTest, SimultaneousRequestsWithOneKeyCreateOneRecord) {
  constexpr int kClients = 16;
  const Account user = User();
  const std::string flight = NewFlight(10);
  const std::string booking = Book(user, flight);
  ASSERT_FALSE(booking.empty());
  for (const Route& route : Routes(user, flight, booking)) {
    // Limits the race to a route called without a user and the one that carries a user's headers
    // and takes a seat.
    if (route.name != "flights" && route.name != "bookings") continue;
    SCOPED_TRACE(route.name);
    const std::string key = "together-" + route.name;
    const std::string records = Records(route.table);
    const std::string seats = Seats(flight);
    const double replays = Metric(kReplays);

    // Holds every thread until all 16 have arrived, so the requests start close together and not
    // in the order the threads were created.
    std::latch start(kClients);
    // Sized before the threads start: each thread writes only its own element and the vector never
    // reallocates, so no lock is needed.
    std::vector<Response> answers(kClients);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      // The index is captured by value because the loop goes on changing it. Everything else is
      // captured by reference, which is valid because the threads are joined before those
      // variables go out of scope.
      clients.emplace_back([&, c] {
        itest::Http client;
        start.arrive_and_wait();
        // An exception that leaves a thread's function ends the whole test program through
        // std::terminate. Its text is kept as the answer's body instead, where the checks after
        // the join can report it.
        try {
          answers[c] = client.Request("POST", route.target, route.body, Keyed(key, route.auth));
        } catch (const std::exception& error) {
          answers[c].body = error.what();
        }
      });
    }
    // Joining comes before any read of the answers; until then the threads may still be writing
    // them.
    for (auto& client : clients) client.join();

    itest::ExpectOneOriginalAndItsReplays(answers);
    EXPECT_EQ(std::stoi(Records(route.table)), std::stoi(records) + 1);
    // Only a booking costs a seat. With ten seats and one setup booking, the flight route must
    // leave nine and the booking route eight, however many clients took part.
    EXPECT_EQ(std::stoi(Seats(flight)), std::stoi(seats) - (route.name == "bookings" ? 1 : 0));
    // One of the 16 requests runs and the other 15 count as replays.
    EXPECT_EQ(Metric(kReplays), replays + kClients - 1);
  }
}

// A key older than a day counts as new, whatever it was used with before.
TEST_F(IdempotencyTest, AnExpiredKeyCountsAsNew) {
  const Headers headers = Keyed("expiring");
  const std::string body = R"({"airline":"Old"})";
  const std::string other = R"({"airline":"New"})";
  // Moves the creation time of a stored answer back by 25 hours, one hour past the limit, instead
  // of waiting. RETURNING yields one row for each updated entry, so the size check also proves
  // that exactly one entry held this answer.
  const auto age = [&](const Response& answer) {
    EXPECT_EQ(database
                  ->Query("UPDATE idempotency_keys SET created_at = now() - interval '25 hours' "
                          "WHERE body = " +
                          database->Literal(answer.body) + " RETURNING 1")
                  .size(),
              1U);
  };
  const std::string flights = Records("flights");
  const Response first = Post("/flights/", body, headers);
  ASSERT_EQ(first.status, 200) << first.body;
  age(first);

  // With a live key this identical request would be replayed; a new id shows that it ran again.
  const Response second = Post("/flights/", body, headers);
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_FALSE(second.HasHeader(kReplayed));
  EXPECT_NE(IdOf(second), IdOf(first));
  // Finding the second answer in the table shows that the rerun stored its own result under the
  // expired key. It is aged in turn, so that the next request meets an expired key as well.
  age(second);

  // Another body under a live key would be refused with 422, so a 200 shows that the old body no
  // longer counts.
  const Response third = Post("/flights/", other, headers);
  EXPECT_EQ(third.status, 200) << third.body;
  EXPECT_FALSE(third.HasHeader(kReplayed));
  const Response replay = Post("/flights/", other, headers);
  EXPECT_EQ(replay.Header(kReplayed), "true");
  EXPECT_EQ(replay.body, third.body);
  EXPECT_EQ(std::stoi(Records("flights")), std::stoi(flights) + 3);
}

// The key is stored in the same transaction as the record: when storing it fails, no record
// is left behind without it, and the key is free for the retry.
TEST_F(IdempotencyTest, AFaultWhileStoringTheKeyLeavesNoRecord) {
  const Account user = User();
  const std::string flight = NewFlight(4);
  const std::string booking = Book(user, flight);
  ASSERT_FALSE(booking.empty());
  const std::vector<Route> routes = Routes(user, flight, booking);
  std::vector<std::string> before;
  for (const Route& route : routes) before.push_back(Records(route.table));

  // The trigger raises an error whenever a key row is written, which in PostgreSQL aborts the
  // surrounding transaction and with it a record inserted in the same one.
  database->Exec(R"(
    CREATE FUNCTION refuse_key() RETURNS trigger LANGUAGE plpgsql AS $$
    BEGIN RAISE EXCEPTION 'keys are closed'; END $$;
    CREATE TRIGGER refuse_key AFTER INSERT OR UPDATE ON idempotency_keys
      FOR EACH ROW EXECUTE FUNCTION refuse_key();)");
  // The answers are collected first and checked after the trigger is dropped. An assertion that
  // returned early in between would skip the drop and leave the trigger on the table.
  std::vector<Response> failed;
  for (const Route& route : routes) failed.push_back(Send(route, "faulty-" + route.name));
  database->Exec("DROP TRIGGER refuse_key ON idempotency_keys; DROP FUNCTION refuse_key()");

  for (std::size_t i = 0; i < routes.size(); ++i) {
    SCOPED_TRACE(routes[i].name);
    EXPECT_EQ(failed[i].status, 500) << failed[i].body;
    EXPECT_EQ(ErrorText(failed[i]), "Internal server error");
    EXPECT_EQ(Records(routes[i].table), before[i]);
  }
  // Four seats less the setup booking: the seat taken by the failed booking must have been given
  // back.
  EXPECT_EQ(Seats(flight), "3");

  // Sends the same keys and bodies once more. Each must now run as a first request, which takes
  // one more seat for the booking and leaves two.
  for (std::size_t i = 0; i < routes.size(); ++i) {
    SCOPED_TRACE(routes[i].name);
    const Response retried = Send(routes[i], "faulty-" + routes[i].name);
    EXPECT_EQ(retried.status, 200) << retried.body;
    EXPECT_FALSE(retried.HasHeader(kReplayed));
    EXPECT_EQ(std::stoi(Records(routes[i].table)), std::stoi(before[i]) + 1);
  }
  EXPECT_EQ(Seats(flight), "2");
}

TEST_F(IdempotencyTest, RequestsWithoutAKeyRunEveryTime) {
  const Account user = User();
  const std::string flight = NewFlight(4);
  const std::string booking = Book(user, flight);
  ASSERT_FALSE(booking.empty());
  const std::string keys = StoredKeys();
  for (const Route& route : Routes(user, flight, booking)) {
    SCOPED_TRACE(route.name);
    const std::string before = Records(route.table);
    // Both requests are identical and carry no key, so each must create a record of its own, with
    // a different id.
    const Response first = Post(route.target, route.body, route.auth);
    const Response second = Post(route.target, route.body, route.auth);
    EXPECT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(second.status, 200) << second.body;
    EXPECT_FALSE(first.HasHeader(kReplayed) || second.HasHeader(kReplayed));
    EXPECT_NE(IdOf(first), IdOf(second));
    EXPECT_EQ(std::stoi(Records(route.table)), std::stoi(before) + 2);
  }
  // Four seats, less the setup booking and the two bookings made in the loop.
  EXPECT_EQ(Seats(flight), "1");
  EXPECT_EQ(StoredKeys(), keys);
}

// A service whose database lock wait is short.
class IdempotencyLockTest : public IdempotencyTest {
 protected:
  // Replaces the base fixture's suite setup for this suite. The database has to exist before the
  // options, because the service's settings are derived from it. The 300 ms set here is the least
  // time the lock test expects its request to wait, so change both together.
  static void SetUpTestSuite() {
    database = std::make_unique<itest::Database>();
    itest::ServiceOptions options;
    options.dotenv = itest::ServiceSettings(*database);
    options.dotenv->emplace("DB_LOCK_TIMEOUT_MS", "300");
    options.environment = {{"SERVICE_MODE", "release"}};
    service = std::make_unique<itest::Service>(options);
  }
};

// While another transaction holds the key, a request with it waits for the lock time-out and
// is told to come back; once the holder is gone, the request runs.
TEST_F(IdempotencyLockTest, AKeyHeldPastTheLockWaitIsInProgress) {
  SKIP_VIA_POOLER("the role's lock_timeout applies instead of the service's");
  const std::string body = R"({"airline":"Held"})";
  // An ordinary request whose stored row shows how a scope is written. The test can then build the
  // scope of another key without repeating the service's format.
  const Response probe = Post("/flights/", body, Keyed("probe-key"));
  ASSERT_EQ(probe.status, 200) << probe.body;
  const std::string scope =
      Scalar("SELECT scope FROM idempotency_keys WHERE body = " + database->Literal(probe.body));
  const std::size_t at = scope.find("probe-key");
  // If the scope does not contain the key in plain text, no matching scope can be built, so the
  // test is skipped and not failed.
  if (at == std::string::npos) {
    GTEST_SKIP() << "the stored scope does not show its key: " << scope;
  }
  std::string held = scope;
  held.replace(at, std::string("probe-key").size(), "held-key");

  const std::string flights = Records("flights");
  const double conflicts = Metric(kConflicts);
  // Opens a transaction on the test's own connection and leaves it open during the request. The
  // uncommitted row with the same scope is what the service has to wait for.
  database->Exec("BEGIN");
  // The remaining columns are mere filler: the row is rolled back and so no other connection ever
  // reads it.
  database->Exec(
      "INSERT INTO idempotency_keys (scope, created_at, request_hash, status, body) VALUES (" +
      database->Literal(held) + ", now(), '', 0, '')");
  const auto sent = std::chrono::steady_clock::now();
  const Response waited = Post("/flights/", body, Keyed("held-key"));
  const auto waitedFor = std::chrono::steady_clock::now() - sent;
  // Ends the transaction before any check and before the retry, which would otherwise wait on the
  // same row again.
  database->Exec("ROLLBACK");
  EXPECT_EQ(waited.status, 409) << waited.body;
  EXPECT_EQ(ErrorText(waited), "A request with this Idempotency-Key is in progress");
  EXPECT_GE(waitedFor, 300ms);
  EXPECT_EQ(Records("flights"), flights);
  // A key that is in progress is counted as a conflict too, though it is answered with 409 and not
  // 422.
  EXPECT_EQ(Metric(kConflicts), conflicts + 1);

  // The rollback removed the row, so the key is unused and the request runs instead of being
  // replayed.
  const Response retried = Post("/flights/", body, Keyed("held-key"));
  EXPECT_EQ(retried.status, 200) << retried.body;
  EXPECT_FALSE(retried.HasHeader(kReplayed));
  EXPECT_EQ(std::stoi(Records("flights")), std::stoi(flights) + 1);
}

// Only a key another request holds is in progress. A write that waits past the lock time-out
// on another row (the flight a booking takes its seat from, the booking a passenger or payment
// is recorded against) answers as it would without a key, and the key stays free.
TEST_F(IdempotencyLockTest, ALockTimeOutOnAnotherRowAnswersAsWithoutAKey) {
  SKIP_VIA_POOLER("the role's lock_timeout applies instead of the service's");
  const Account user = User();
  const std::string flight = NewFlight(5);
  const std::string booking = Book(user, flight);
  ASSERT_FALSE(booking.empty());
  // Maps a route to the rest of the SELECT that locks the row its write depends on. The flight
  // route has no entry and is passed over in the loop.
  const std::map<std::string, std::string> heldRows = {
      {"bookings", "flights WHERE id = " + flight},
      {"passengers", "bookings WHERE id = " + booking},
      {"transactions", "bookings WHERE id = " + booking},
  };
  for (const Route& route : Routes(user, flight, booking)) {
    const auto held = heldRows.find(route.name);
    if (held == heldRows.end()) continue;  // a new flight waits on no row
    SCOPED_TRACE(route.name);
    const std::string key = "row-held-" + route.name;
    const std::string records = Records(route.table);
    const std::string keys = StoredKeys();
    const double conflicts = Metric(kConflicts);

    database->Exec("BEGIN");
    // FOR UPDATE conflicts with other transactions' updates of the row and also with the weaker
    // lock that a foreign key check takes on it.
    database->Exec("SELECT 1 FROM " + held->second + " FOR UPDATE");
    // The request without a key sets the standard: the keyed one, sent under the same lock, must
    // give the same 503 and Retry-After. It must not be reported as a key in progress, since no
    // one else holds its key.
    const Response unkeyed = Post(route.target, route.body, route.auth);
    const Response keyed = Send(route, key);
    database->Exec("ROLLBACK");
    for (const Response& answer : {unkeyed, keyed}) {
      EXPECT_EQ(answer.status, 503) << answer.body;
      EXPECT_EQ(ErrorText(answer), "Service unavailable");
      EXPECT_EQ(answer.Header("Retry-After"), "1");
    }
    EXPECT_EQ(Records(route.table), records);
    EXPECT_EQ(StoredKeys(), keys);
    EXPECT_EQ(Metric(kConflicts), conflicts);

    // The timed-out request left nothing under the key, so after the rollback the same key and
    // body run for the first time.
    const Response retried = Send(route, key);
    EXPECT_EQ(retried.status, 200) << retried.body;
    EXPECT_FALSE(retried.HasHeader(kReplayed));
    EXPECT_EQ(std::stoi(Records(route.table)), std::stoi(records) + 1);
  }
}

// Expired keys are deleted by the service soon after it starts, fresh ones are kept.
TEST(IdempotencyPurgeTest, AStartingServicePurgesExpiredKeys) {
  itest::Database database;
  itest::ServiceOptions options;
  options.dotenv = itest::ServiceSettings(database);
  options.environment = {{"SERVICE_MODE", "release"}};
  const std::string body = R"({"airline":"Purge"})";
  // Declared outside the block because both answers are needed after the first service is gone, to
  // find their rows and to compare the later answers.
  Response expired;
  Response fresh;
  {
    // The block ends the first service before the second one starts on the same database. The key
    // is aged in between, so the first service cannot be the one that deletes it.
    itest::Service first(options);
    itest::Http http;
    expired = http.Request("POST", "/flights/", body, Keyed("purge-expired"));
    fresh = http.Request("POST", "/flights/", body, Keyed("purge-fresh"));
    ASSERT_EQ(expired.status, 200) << expired.body;
    ASSERT_EQ(fresh.status, 200) << fresh.body;
    EXPECT_EQ(first.Stop(), 0);
  }
  // Finds a row by its stored answer; the two requests had the same body but created different
  // flights.
  const std::string expiredRow =
      "SELECT count(*) FROM idempotency_keys WHERE body = " + database.Literal(expired.body);
  const std::string freshRow =
      "SELECT count(*) FROM idempotency_keys WHERE body = " + database.Literal(fresh.body);
  database.Exec(
      "UPDATE idempotency_keys SET created_at = now() - interval '25 hours' "
      "WHERE body = " +
      database.Literal(expired.body));

  itest::Service second(options);
  // The purge runs on its own some time after the start, so the test polls every 100 ms for at
  // most 10 seconds. The loop also ends when time runs out, which is why the count is checked
  // again after it.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (database.Query(expiredRow)[0][0] != "0" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(database.Query(expiredRow)[0][0], "0");
  EXPECT_EQ(database.Query(freshRow)[0][0], "1");

  itest::Http http;
  const Response replay = http.Request("POST", "/flights/", body, Keyed("purge-fresh"));
  EXPECT_EQ(replay.Header(kReplayed), "true");
  EXPECT_EQ(replay.body, fresh.body);
  // With its row purged, the key is new again and creates another flight, while the fresh key
  // above still returned its stored answer.
  const Response renewed = http.Request("POST", "/flights/", body, Keyed("purge-expired"));
  EXPECT_EQ(renewed.status, 200);
  EXPECT_FALSE(renewed.HasHeader(kReplayed));
  EXPECT_NE(IdOf(renewed), IdOf(expired));
}

}  // namespace
