/*
 * Posts passengers and payments against a booking over HTTP, then checks both the answers and the
 * rows left in PostgreSQL. Before each test the fixture makes a user, a flight with five seats and
 * a booking, and the test splices that booking's id into its JSON bodies. The user's auth goes
 * only with the booking request; the record posts and list reads are made without it. Refusals are
 * checked by status, by exact error text and by unchanged row counts.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api.hpp"

namespace {

using itest::ErrorText;
using itest::Json;
using itest::Response;

// Passengers and payments recorded against bookings, open to every client.
class RecordsTest : public itest::ApiTest {
 protected:
  void SetUp() override {
    const Account user = NewAccount("records" + std::to_string(++accounts) + "@example.com");
    const Response booked = Post("/bookings/", R"({"flight_id":)" + NewFlight(5) + "}", user.auth);
    ASSERT_EQ(booked.status, 200) << booked.body;
    booking = std::to_string(Json(booked.body)["ID"].GetUint64());
  }

  static int accounts;
  std::string booking;
};

int RecordsTest::accounts = 0;

// SetUp has already made a flight and a booking, but neither adds a passenger or transaction. The
// exact text "[]" also rules out null for an empty list. It holds only while no earlier test has
// stored records in the same database.
TEST_F(RecordsTest, ListsStartEmpty) {
  EXPECT_EQ(http.Request("GET", "/passengers/").body, "[]");
  EXPECT_EQ(http.Request("GET", "/transactions/").body, "[]");
}

TEST_F(RecordsTest, PassengersAreStoredAsSent) {
  // Zero and a negative age show that no range check is applied and that 0 is not taken for an
  // absent value.
  for (const char* age : {"30", "0", "-4"}) {
    const Response response =
        Post("/passengers/",
             R"({"booking_id":)" + booking + R"(,"name":"A","age":)" + age + R"(,"gender":"F"})");
    ASSERT_EQ(response.status, 200) << response.body;
    const auto passenger = Json(response.body);
    EXPECT_GT(passenger["ID"].GetUint64(), 0U);
    EXPECT_EQ(std::to_string(passenger["age"].GetInt64()), age);
  }
  const auto list = Json(http.Request("GET", "/passengers/").body);
  ASSERT_GE(list.Size(), 3U);
  // The HTTP list may hold passengers of other bookings, hence the lower bound above; this query
  // narrows to one booking, and ordering by id makes the joined text follow insertion order.
  EXPECT_EQ(Scalar("SELECT string_agg(age::text, ',' ORDER BY id) FROM passengers "
                   "WHERE booking_id = " +
                   booking),
            "30,0,-4");
}

TEST_F(RecordsTest, TransactionsArePaidWhateverTheBodySays) {
  const Response response = Post("/transactions/", R"({"booking_id":)" + booking +
                                                       R"(,"amount":-50,"status":"refunded",)"
                                                       R"("payment_mode":"card"})");
  ASSERT_EQ(response.status, 200) << response.body;
  const auto transaction = Json(response.body);
  // The body asked for "refunded", so the service sets the status itself, while the amount of -50
  // goes through unchanged.
  EXPECT_EQ(transaction["status"].GetString(), std::string("paid"));
  EXPECT_EQ(transaction["amount"].GetDouble(), -50);
  EXPECT_EQ(Scalar("SELECT amount || ' ' || status || ' ' || payment_mode FROM transactions "
                   "WHERE id = " +
                   std::to_string(transaction["ID"].GetUint64())),
            "-50 paid card");
  // Counts the whole list, so no other test may leave a transaction in the same database before
  // this one.
  EXPECT_EQ(Json(http.Request("GET", "/transactions/").body).Size(), 1U);
}

TEST_F(RecordsTest, RefusalsStoreNothing) {
  struct Case {
    std::string target;
    std::string body;
    int status;
    std::string error;
  };
  // An absent booking_id is answered like 0 and like an unknown id. The two type errors use the
  // real booking, so their 400 cannot be mistaken for a booking that was not found.
  const std::vector<Case> cases = {
      {"/passengers/", R"({"name":"A"})", 404, "Booking not found"},
      {"/passengers/", R"({"booking_id":0})", 404, "Booking not found"},
      {"/passengers/", R"({"booking_id":987654})", 404, "Booking not found"},
      {"/passengers/", R"({"booking_id":)" + booking + R"(,"age":30.5})", 400,
       "json: cannot unmarshal number 30.5 into field Passenger.age of type int64"},
      {"/transactions/", R"({"amount":1})", 404, "Booking not found"},
      {"/transactions/", R"({"booking_id":0})", 404, "Booking not found"},
      {"/transactions/", R"({"booking_id":)" + booking + R"(,"amount":"50"})", 400,
       "json: cannot unmarshal string into field Transaction.amount of type float64"},
  };
  // One sum over both tables notices an insert into either, whichever endpoint was called.
  const std::string before =
      Scalar("SELECT (SELECT count(*) FROM passengers) + (SELECT count(*) FROM transactions)");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    const Response response = Post(c.target, c.body);
    EXPECT_EQ(response.status, c.status) << response.body;
    EXPECT_EQ(ErrorText(response), c.error);
  }
  EXPECT_EQ(
      Scalar("SELECT (SELECT count(*) FROM passengers) + (SELECT count(*) FROM transactions)"),
      before);
}

TEST_F(RecordsTest, ADeletedBookingTakesNoRecords) {
  // The row stays in the table and only gains a deletion time, so the 404 shows that the lookup
  // heeds the mark and not just the id.
  database->Exec("UPDATE bookings SET deleted_at = now() WHERE id = " + booking);
  for (const char* target : {"/passengers/", "/transactions/"}) {
    const Response response = Post(target, R"({"booking_id":)" + booking + "}");
    EXPECT_EQ(response.status, 404) << target;
    EXPECT_EQ(ErrorText(response), "Booking not found");
  }
}

TEST_F(RecordsTest, ARedirectKeepsThePostMethod) {
  // An empty object sent to the path with the slash would lack a booking and get 404, so 307 shows
  // that the redirect comes first. Unlike 301 or 302, 307 obliges a client to repeat the same
  // method and body.
  const Response response = Post("/transactions", "{}");
  EXPECT_EQ(response.status, 307);
  EXPECT_EQ(response.Header("Location"), "/transactions/");
}

}  // namespace
