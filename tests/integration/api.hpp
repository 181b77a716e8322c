#pragma once

// A running service on a fresh database, and the calls the API tests share.

#include <rapidjson/document.h>

#include <exception>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace itest {

inline rapidjson::Document Json(const std::string& text) {
  rapidjson::Document document;
  document.Parse(text.c_str(), text.size());
  EXPECT_FALSE(document.HasParseError()) << text;
  return document;
}

inline std::string ErrorText(const Response& response) {
  const auto body = Json(response.body);
  return body.IsObject() && body.HasMember("error") ? body["error"].GetString() : "";
}

// The ID of the record a 200 answer created; empty for any other answer.
inline std::string IdOf(const Response& response) {
  const auto body = Json(response.body);
  if (response.status != 200 || !body.IsObject() || !body.HasMember("ID")) return "";
  return std::to_string(body["ID"].GetUint64());
}

// The headers with an Idempotency-Key added.
inline Headers Keyed(const std::string& key, Headers headers = {}) {
  headers.emplace_back("Idempotency-Key", key);
  return headers;
}

// One request on a client of its own thread; a request that gets no answer reads as status 0
// instead of ending the whole test binary.
inline Response Attempt(Http& client, const std::string& method, const std::string& target,
                        const std::string& body, const Headers& headers) {
  try {
    return client.Request(method, target, body, headers);
  } catch (const std::exception& error) {
    Response failed;
    failed.body = error.what();
    return failed;
  }
}

inline constexpr const char* kReplayedHeader = "Idempotent-Replayed";

// Answers to one keyed request sent many times at once: every one is 200 with
// the same body, and all but one are marked as replays.
inline void ExpectOneOriginalAndItsReplays(const std::vector<Response>& answers) {
  int originals = 0;
  for (const Response& answer : answers) {
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.body, answers.front().body);
    if (answer.HasHeader(kReplayedHeader)) {
      EXPECT_EQ(answer.Header(kReplayedHeader), "true");
    } else {
      ++originals;
    }
  }
  EXPECT_EQ(originals, 1);
}

// One service on one database for a whole test suite.
class ApiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    database = std::make_unique<Database>();
    ServiceOptions options;
    options.dotenv = ServiceSettings(*database);
    options.environment = {{"SERVICE_MODE", "release"}};
    service = std::make_unique<Service>(options);
  }
  static void TearDownTestSuite() {
    service.reset();
    database.reset();
  }

  Response Post(const std::string& target, const std::string& body, const Headers& headers = {}) {
    return http.Request("POST", target, body, headers);
  }

  // Signs up and logs in a new user; gives the bearer header and the user's id.
  struct Account {
    Headers auth;
    std::uint64_t id = 0;
  };
  Account NewAccount(const std::string& email, const std::string& password = "pw-123456") {
    const Response signup = Post("/auth/signup", Credentials(email, password));
    EXPECT_EQ(signup.status, 200) << signup.body;
    const Response login = Post("/auth/login", Credentials(email, password));
    EXPECT_EQ(login.status, 200) << login.body;
    const auto token = Json(login.body);
    Account account;
    account.auth = {{"Authorization", std::string("Bearer ") + token["token"].GetString()}};
    account.id = std::stoull(
        database->Query("SELECT id FROM users WHERE email = " + database->Literal(email))[0][0]);
    return account;
  }

  // Books a seat on `flight` for `account`; gives the booking's ID.
  std::string Book(const Account& account, const std::string& flight) {
    const Response response = Post("/bookings/", R"({"flight_id":)" + flight + "}", account.auth);
    EXPECT_EQ(response.status, 200) << response.body;
    return IdOf(response);
  }

  static std::string Credentials(const std::string& email, const std::string& password) {
    return R"({"email":")" + email + R"(","password":")" + password + R"("})";
  }

  // A flight with the given seat count, created through the API; gives its id.
  std::string NewFlight(int seats) {
    const Response response =
        Post("/flights/", R"({"airline":"T","seats_available":)" + std::to_string(seats) + "}");
    EXPECT_EQ(response.status, 200) << response.body;
    return std::to_string(Json(response.body)["ID"].GetUint64());
  }

  std::string Seats(const std::string& flightId) {
    return database->Query("SELECT seats_available FROM flights WHERE id = " + flightId)[0][0];
  }

  std::string Scalar(const std::string& sql) { return database->Query(sql)[0][0]; }

  static std::unique_ptr<Database> database;
  static std::unique_ptr<Service> service;
  Http http;
};

inline std::unique_ptr<Database> ApiTest::database;
inline std::unique_ptr<Service> ApiTest::service;

}  // namespace itest
