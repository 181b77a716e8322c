#pragma once

// A suite's service on one database, started again with other settings from test to test,
// and its kinds of callers: the accounts were signed up while no address was listed (sign-up
// refuses a listed one), and the former operator's account was deleted since its login.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "api.hpp"

namespace itest {

enum class Caller { None, BadToken, User, Owner, Operator, FormerOperator };

inline constexpr const char* kOperatorEmail = "ops@example.test";
inline constexpr const char* kFormerOperatorEmail = "former@example.test";
inline constexpr const char* kUnclaimedEmail = "unclaimed@example.test";  // listed, no account
// Blanks around an entry are no part of the address.
inline constexpr const char* kAdminEmails =
    " ops@example.test ,former@example.test,\tunclaimed@example.test";

inline constexpr const char* kNoHeader = "Authorization header missing or invalid";
inline constexpr const char* kBadToken = "Invalid or expired token";

inline std::string NameOf(Caller caller) {
  switch (caller) {
    case Caller::None:
      return "no token";
    case Caller::BadToken:
      return "a bad token";
    case Caller::User:
      return "another user";
    case Caller::Owner:
      return "the owner";
    case Caller::Operator:
      return "an operator";
    case Caller::FormerOperator:
      return "a deleted operator's account";
  }
  return "?";
}

class CallersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    database = std::make_unique<Database>();
    {
      const auto open = Start({});
      Http http;
      for (const Caller caller :
           {Caller::User, Caller::Owner, Caller::Operator, Caller::FormerOperator}) {
        const std::string email = EmailOf(caller);
        const std::string credentials = R"({"email":")" + email + R"(","password":"pw-123456"})";
        EXPECT_EQ(http.Request("POST", "/auth/signup", credentials).status, 200);
        const Response login = http.Request("POST", "/auth/login", credentials);
        EXPECT_EQ(login.status, 200) << login.body;
        tokens[caller] = Json(login.body)["token"].GetString();
        ids[caller] =
            database->Query("SELECT id FROM users WHERE email = " + database->Literal(email))[0][0];
      }
    }
    database->Exec("UPDATE users SET deleted_at = now() WHERE email = " +
                   database->Literal(kFormerOperatorEmail));
  }
  static void TearDownTestSuite() {
    service.reset();
    database.reset();
    tokens.clear();
    ids.clear();
  }

  static std::string EmailOf(Caller caller) {
    switch (caller) {
      case Caller::Operator:
        return kOperatorEmail;
      case Caller::FormerOperator:
        return kFormerOperatorEmail;
      case Caller::Owner:
        return "owner@example.test";
      default:
        return "user@example.test";
    }
  }

  static std::unique_ptr<Service> Start(const Vars& changes, const char* mode = "release") {
    Vars dotenv = ServiceSettings(*database);
    for (const auto& [name, value] : changes) dotenv[name] = value;
    return std::make_unique<Service>(
        ServiceOptions{.dotenv = dotenv, .environment = {{"SERVICE_MODE", mode}}});
  }

  // The suite's service, started afresh with these settings, and a client of it.
  void Serve(const Vars& changes, const char* mode = "release") {
    client.reset();
    service.reset();
    service = Start(changes, mode);
    client.emplace();
  }

  static Headers AuthOf(Caller caller) {
    if (caller == Caller::None) return {};
    if (caller == Caller::BadToken) return {{"Authorization", "Bearer not-a-token"}};
    return {{"Authorization", "Bearer " + tokens[caller]}};
  }

  static std::string Scalar(const std::string& sql) { return database->Query(sql)[0][0]; }

  inline static std::unique_ptr<Database> database;
  inline static std::unique_ptr<Service> service;
  inline static std::map<Caller, std::string> tokens;
  inline static std::map<Caller, std::string> ids;
  std::optional<Http> client;
};

}  // namespace itest
