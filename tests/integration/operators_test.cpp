// ADMIN_EMAILS: once it lists anyone, the catalogue's writes are its operators'. Each route's
// answer to each kind of caller, with the setting and without it, on one database whose
// accounts were signed up before their addresses were listed.

#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "callers.hpp"

namespace {

using itest::Caller;
using itest::ErrorText;
using itest::Headers;
using itest::Json;
using itest::kAdminEmails;
using itest::kBadToken;
using itest::Keyed;
using itest::kNoHeader;
using itest::Response;

constexpr const char* kOperator = itest::kOperatorEmail;
constexpr const char* kFormerOperator = itest::kFormerOperatorEmail;
constexpr const char* kUnclaimed = itest::kUnclaimedEmail;
constexpr const char* kFlight = R"({"airline":"T","from":"A","to":"B","seats_available":5})";

class OperatorsTest : public itest::CallersTest {
 protected:
  // A flight made straight in the database, so that no caller's answer depends on another's.
  std::string NewFlight() {
    return database->Query(
        "INSERT INTO flights (created_at, updated_at, airline, \"from\", \"to\", departure, "
        "arrival, price, seats_available) VALUES (now(), now(), 'T', 'A', 'B', "
        "'2027-03-01T08:30:00Z', '2027-03-01T10:45:00Z', 100, 5) RETURNING id")[0][0];
  }

  struct Expected {
    int status = 0;
    std::string error;  // the error body's text; empty for a 200
  };

  // What `caller` gets from a write route that answers an admitted caller `admitted`.
  static Expected AnswerTo(Caller caller, bool operatorsOnly, const Expected& admitted) {
    if (!operatorsOnly || caller == Caller::Operator) return admitted;
    if (caller == Caller::None) return {401, kNoHeader};
    if (caller == Caller::BadToken) return {401, kBadToken};
    return {403, "Forbidden"};
  }

  // Each caller's answers from each write route, and what the writes changed.
  void ExpectWriteAnswers(bool operatorsOnly) {
    for (const Caller caller :
         {Caller::None, Caller::BadToken, Caller::User, Caller::Operator, Caller::FormerOperator}) {
      SCOPED_TRACE(itest::NameOf(caller));
      const Headers auth = AuthOf(caller);
      const auto expect = [&](const Response& answer, const Expected& admitted) {
        const Expected wanted = AnswerTo(caller, operatorsOnly, admitted);
        EXPECT_EQ(answer.status, wanted.status) << answer.body;
        EXPECT_EQ(ErrorText(answer), wanted.error);
      };

      const std::string flights = Scalar("SELECT count(*) FROM flights");
      const Response created = client->Request("POST", "/flights/", kFlight, auth);
      expect(created, {200, ""});
      EXPECT_EQ(Scalar("SELECT count(*) FROM flights"),
                std::to_string(std::stoll(flights) + (created.status == 200 ? 1 : 0)));

      const std::string flight = NewFlight();
      const Response updated =
          client->Request("PUT", "/flights/" + flight, R"({"airline":"Changed"})", auth);
      expect(updated, {200, ""});
      EXPECT_EQ(Scalar("SELECT airline FROM flights WHERE id = " + flight),
                updated.status == 200 ? "Changed" : "T");
      // The check comes before the handler: a missing flight is refused, not looked for.
      expect(client->Request("PUT", "/flights/999999999", R"({"airline":"X"})", auth),
             {404, "Flight not found"});

      const Response deleted = client->Request("DELETE", "/flights/" + flight, "", auth);
      expect(deleted, {200, ""});
      if (deleted.status == 200) {
        EXPECT_EQ(Json(deleted.body)["message"].GetString(), std::string("Flight deleted"));
      }
      EXPECT_EQ(Scalar("SELECT count(*) FROM flights WHERE deleted_at IS NULL AND id = " + flight),
                deleted.status == 200 ? "0" : "1");

      // Reads stay open to everyone.
      EXPECT_EQ(client->Request("GET", "/flights/", "", auth).status, 200);
      EXPECT_EQ(client->Request("GET", "/flights/" + NewFlight(), "", auth).status, 200);
    }
  }
};

TEST_F(OperatorsTest, WithoutTheSettingEveryCallerWritesTheCatalogue) {
  Serve({});
  ExpectWriteAnswers(false);
}

TEST_F(OperatorsTest, WithItOnlyLiveOperatorsWriteTheCatalogue) {
  Serve({{"ADMIN_EMAILS", kAdminEmails}});
  ExpectWriteAnswers(true);
}

// The operator check comes before the Idempotency-Key is looked at: a caller who may not
// write learns nothing of a key, neither its form nor what it keeps.
TEST_F(OperatorsTest, TheCheckComesBeforeTheIdempotencyKey) {
  Serve({{"ADMIN_EMAILS", kAdminEmails}});
  const Headers key = Keyed("flight-key-1", AuthOf(Caller::Operator));
  const Response original = client->Request("POST", "/flights/", kFlight, key);
  ASSERT_EQ(original.status, 200) << original.body;

  struct Case {
    std::string name;
    Caller caller;
    std::string key;
    std::string body;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a malformed key", Caller::User, std::string(300, 'k'), kFlight, 403, "Forbidden"},
      {"the kept key, same body", Caller::User, "flight-key-1", kFlight, 403, "Forbidden"},
      {"the kept key, another body", Caller::User, "flight-key-1", "{}", 403, "Forbidden"},
      {"the kept key, a deleted operator", Caller::FormerOperator, "flight-key-1", kFlight, 403,
       "Forbidden"},
      {"no token", Caller::None, std::string(300, 'k'), kFlight, 401, kNoHeader},
      {"an operator's malformed key", Caller::Operator, std::string(300, 'k'), kFlight, 400,
       "Invalid Idempotency-Key"},
      {"an operator's kept key, another body", Caller::Operator, "flight-key-1", "{}", 422,
       "Idempotency-Key was used with a different request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Response answer =
        client->Request("POST", "/flights/", c.body, Keyed(c.key, AuthOf(c.caller)));
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(ErrorText(answer), c.error);
    EXPECT_FALSE(answer.HasHeader(itest::kReplayedHeader));
  }
  const Response replayed = client->Request("POST", "/flights/", kFlight, key);
  EXPECT_EQ(replayed.status, 200);
  EXPECT_EQ(replayed.body, original.body);
  EXPECT_EQ(replayed.Header(itest::kReplayedHeader), "true");
}

// Sign-up proves no one owns an address, so a listed one is refused, whether or not its
// operator has an account; an address that is not listed byte for byte signs up as before.
TEST_F(OperatorsTest, SignUpRefusesListedAddressesAndStoresNothing) {
  Serve({{"ADMIN_EMAILS", kAdminEmails}});
  struct Case {
    std::string email;
    int status;
    std::string answer;  // the error or message text
  };
  const std::vector<Case> cases = {
      {kUnclaimed, 403, "Forbidden"},
      {kOperator, 403, "Forbidden"},
      {kFormerOperator, 403, "Forbidden"},
      {"Unclaimed@example.test", 200, "Signup successful"},
      {"newcomer@example.test", 200, "Signup successful"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.email);
    const std::string users = Scalar("SELECT count(*) FROM users");
    const Response answer = client->Request(
        "POST", "/auth/signup", R"({"email":")" + c.email + R"(","password":"pw-123456"})");
    EXPECT_EQ(answer.status, c.status) << answer.body;
    const auto body = Json(answer.body);
    const char* member = c.status == 200 ? "message" : "error";
    ASSERT_TRUE(body.IsObject() && body.HasMember(member)) << answer.body;
    EXPECT_EQ(body[member].GetString(), c.answer);
    EXPECT_EQ(Scalar("SELECT count(*) FROM users"),
              std::to_string(std::stoll(users) + (c.status == 200 ? 1 : 0)));
  }
}

// At start each listed address that no live account has is named: its owner cannot sign up
// while it is listed.
TEST_F(OperatorsTest, StartNamesListedAddressesWithoutAnAccount) {
  SKIP_VIA_CLUSTER("the instances' output is not the test's to read");
  Serve({{"ADMIN_EMAILS", kAdminEmails}});
  const std::string err = service->Stderr();
  EXPECT_NE(err.find("ADMIN_EMAILS lists \"unclaimed@example.test\", which no account has"),
            err.npos)
      << err;
  EXPECT_NE(err.find("\"former@example.test\""), err.npos) << err;
  EXPECT_EQ(err.find("\"ops@example.test\""), err.npos) << err;
  Serve({});
  EXPECT_EQ(service->Stderr(), "");
}

// The debug notices show the flight routes in their order, the writes with the guard and
// the operator check as two more handlers.
TEST_F(OperatorsTest, RouteNoticesShowTheWritesExtraHandlers) {
  SKIP_VIA_CLUSTER("the instances' output is not the test's to read");
  const auto handlersIn = [](const std::string& out) {
    static const std::regex kRoute(
        R"(\[HTTP-debug\] (\w+) +(/flights/\S*) +--> \S+ \((\d+) handlers\))");
    std::vector<std::pair<std::string, int>> routes;
    for (const std::string& line : itest::Lines(out)) {
      std::smatch match;
      if (!std::regex_search(line, match, kRoute)) continue;
      routes.emplace_back(match[1].str() + " " + match[2].str(), std::stoi(match[3].str()));
    }
    return routes;
  };
  Serve({}, "debug");
  const auto open = handlersIn(service->Stdout());
  Serve({{"ADMIN_EMAILS", kAdminEmails}}, "debug");
  const auto guarded = handlersIn(service->Stdout());
  ASSERT_EQ(open.size(), 5U) << service->Stdout();
  ASSERT_EQ(guarded.size(), 5U);
  const std::vector<std::string> order = {"GET /flights/", "POST /flights/", "GET /flights/:id",
                                          "PUT /flights/:id", "DELETE /flights/:id"};
  for (std::size_t i = 0; i < order.size(); ++i) {
    SCOPED_TRACE(order[i]);
    EXPECT_EQ(open[i].first, order[i]);
    EXPECT_EQ(guarded[i].first, order[i]);
    EXPECT_EQ(guarded[i].second, open[i].second + (order[i].starts_with("GET") ? 0 : 2));
  }
}
}  // namespace
