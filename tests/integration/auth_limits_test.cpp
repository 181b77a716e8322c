#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api.hpp"

namespace {

using itest::ErrorText;
using itest::Headers;
using itest::Response;

constexpr const char* kTooMany = R"({"error":"Too many requests"})";

// A client behind the trusted proxy on 127.0.0.1, where the tests connect from.
Headers From(const std::string& address) { return {{"X-Forwarded-For", address}}; }

std::string Credentials(const std::string& email, const std::string& password) {
  return R"({"email":")" + email + R"(","password":")" + password + R"("})";
}

// 429 with the exact body, and a wait of whole seconds from 1 to `most`.
void ExpectRefused(const Response& response, int most) {
  EXPECT_EQ(response.status, 429);
  EXPECT_EQ(response.body, kTooMany);
  const std::string wait = response.Header("Retry-After");
  ASSERT_FALSE(wait.empty());
  ASSERT_EQ(wait.find_first_not_of("0123456789"), std::string::npos) << wait;
  EXPECT_GE(std::stoi(wait), 1);
  EXPECT_LE(std::stoi(wait), most);
}

// A service with the limits on: 3 requests per address, then one a minute;
// 3 failed logins per e-mail address within 15 minutes.
class AuthLimitsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    database = std::make_unique<itest::Database>();
    itest::ServiceOptions options;
    options.dotenv = itest::ServiceSettings(*database);
    options.dotenv->merge(itest::Vars{{"AUTH_RATE_PER_MINUTE", "1"},
                                      {"AUTH_RATE_BURST", "3"},
                                      {"LOGIN_FAILURES_PER_EMAIL", "3"},
                                      {"TRUSTED_PROXIES", "127.0.0.1, ::1"}});
    options.environment = {{"SERVICE_MODE", "release"}};
    service = std::make_unique<itest::Service>(options);
  }
  static void TearDownTestSuite() {
    service.reset();
    database.reset();
  }

  Response Post(const std::string& target, const std::string& body, const Headers& headers) {
    return http.Request("POST", target, body, headers);
  }

  // A client address no request has come from yet.
  static std::string NewAddress() {
    const int used = ++addressesUsed;
    return "198.18." + std::to_string(used / 256) + "." + std::to_string(used % 256);
  }

  // Each attempt from an address of its own, so that only the e-mail's count can refuse it.
  Response LoginFromNewAddress(const std::string& email, const std::string& password) {
    return Post("/auth/login", Credentials(email, password), From(NewAddress()));
  }

  std::string Scalar(const std::string& sql) { return database->Query(sql)[0][0]; }

  // The failures counted for `email` in its open window; 0 without one.
  std::string CountedFailures(const std::string& email) {
    return Scalar(
        "SELECT coalesce(sum(count), 0) FROM login_failures WHERE email_hash = "
        "encode(sha256(" +
        database->Literal(email) +
        "::bytea), 'hex') AND window_start > now() - interval '15 minutes'");
  }

  static std::unique_ptr<itest::Database> database;
  static std::unique_ptr<itest::Service> service;
  static int addressesUsed;
  itest::Http http;
};

std::unique_ptr<itest::Database> AuthLimitsTest::database;
std::unique_ptr<itest::Service> AuthLimitsTest::service;
int AuthLimitsTest::addressesUsed = 0;

TEST_F(AuthLimitsTest, PastItsBurstAnAddressIsRefusedOnBothRoutesAndOthersAreNot) {
  const Headers first = From("203.0.113.1");
  ASSERT_EQ(Post("/auth/signup", Credentials("rate@example.com", "pw"), first).status, 200);
  EXPECT_EQ(Post("/auth/login", Credentials("rate@example.com", "pw"), first).status, 200);
  EXPECT_EQ(Post("/auth/login", Credentials("rate@example.com", "pw"), first).status, 200);

  ExpectRefused(Post("/auth/login", Credentials("rate@example.com", "pw"), first), 60);
  ExpectRefused(Post("/auth/signup", Credentials("rate2@example.com", "pw"), first), 60);
  // Refused before the body is read at all.
  ExpectRefused(Post("/auth/login", "not json", first), 60);
  // The proxy's own address is the client when it names none.
  EXPECT_EQ(Post("/auth/login", Credentials("rate@example.com", "pw"), {}).status, 200);
  // Entries left of the proxy's are the client's own words: they buy no fresh bucket.
  ExpectRefused(
      Post("/auth/login", Credentials("rate@example.com", "pw"), From("192.0.2.50, 203.0.113.1")),
      60);

  EXPECT_EQ(Post("/auth/login", Credentials("rate@example.com", "pw"), From("203.0.113.2")).status,
            200);
  EXPECT_EQ(Scalar("SELECT count(*) FROM users WHERE email = 'rate2@example.com'"), "0");
}

TEST_F(AuthLimitsTest, FailedLoginsLockAnEmailOutFromEveryAddressKnownOrNot) {
  ASSERT_EQ(
      Post("/auth/signup", Credentials("known@example.com", "right"), From("192.0.2.1")).status,
      200);
  struct Case {
    std::string email;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"known@example.com", "Invalid password"},
      {"unknown@example.com", "Invalid email"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.email);
    for (int i = 0; i < 3; ++i) {
      const Response failed = LoginFromNewAddress(c.email, "wrong");
      EXPECT_EQ(failed.status, 401);
      EXPECT_EQ(ErrorText(failed), c.failure);
    }
    ExpectRefused(LoginFromNewAddress(c.email, "right"), 15 * 60);
    ExpectRefused(LoginFromNewAddress(c.email, "wrong"), 15 * 60);
    // Kept by a hash of the address, never the address itself.
    EXPECT_EQ(Scalar("SELECT count FROM login_failures WHERE email_hash = encode(sha256(" +
                     database->Literal(c.email) + "::bytea), 'hex')"),
              "3");
  }
  EXPECT_EQ(Scalar("SELECT count(*) FROM login_failures WHERE email_hash LIKE '%@%'"), "0");
}

TEST_F(AuthLimitsTest, ASuccessfulLoginStartsTheCountAfresh) {
  ASSERT_EQ(
      Post("/auth/signup", Credentials("afresh@example.com", "right"), From("192.0.2.2")).status,
      200);
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(LoginFromNewAddress("afresh@example.com", "wrong").status, 401);
  EXPECT_EQ(LoginFromNewAddress("afresh@example.com", "right").status, 200);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(LoginFromNewAddress("afresh@example.com", "wrong").status, 401);
  ExpectRefused(LoginFromNewAddress("afresh@example.com", "right"), 15 * 60);
}

// Logins sent all at once, each burst within its client address's rate: answers counted by
// status and error text.
std::map<std::string, int> LoginsAtOnce(const std::vector<std::string>& addresses, int perAddress,
                                        const std::string& body) {
  // Every request is out before any answer is read, so that they are all in flight together.
  std::deque<itest::Http> clients;
  for (const std::string& address : addresses) {
    for (int i = 0; i < perAddress; ++i) {
      clients.emplace_back(itest::kServicePort, std::chrono::seconds(60))
          .SendRaw("POST /auth/login HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: " + address +
                   "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    }
  }
  std::map<std::string, int> answers;
  for (itest::Http& client : clients) {
    const std::optional<Response> answer = client.ReadResponse();
    if (!answer) {
      ++answers["no answer"];
      continue;
    }
    if (answer->status == 429) ExpectRefused(*answer, 15 * 60);
    ++answers[std::to_string(answer->status) + " " + ErrorText(*answer)];
  }
  return answers;
}

// However many logins arrive at once, no more passwords are checked against an address than
// its limit: each takes its place in the count before its password is hashed.
TEST_F(AuthLimitsTest, ConcurrentLoginsCheckNoMorePasswordsThanTheLimit) {
  ASSERT_EQ(
      Post("/auth/signup", Credentials("burst@example.com", "right"), From("192.0.2.3")).status,
      200);
  constexpr int kAddresses = 20;
  constexpr int kPerAddress = 3;  // each address's whole burst
  std::vector<std::string> addresses;
  for (int i = 0; i < kAddresses; ++i) addresses.push_back(NewAddress());

  const std::map<std::string, int> answers =
      LoginsAtOnce(addresses, kPerAddress, Credentials("burst@example.com", "wrong"));
  const std::map<std::string, int> expected = {
      {"401 Invalid password", 3},
      {"429 Too many requests", kAddresses * kPerAddress - 3},
  };
  EXPECT_EQ(answers, expected);
  EXPECT_EQ(CountedFailures("burst@example.com"), "3");
  ExpectRefused(LoginFromNewAddress("burst@example.com", "right"), 15 * 60);
}

// A login that took its place in the count and then checked no password (the users could
// not be read, say) gives its place back: failures of the service lock no one out.
TEST_F(AuthLimitsTest, LoginsThatCheckNoPasswordLeaveTheCountAsItWas) {
  ASSERT_EQ(
      Post("/auth/signup", Credentials("outage@example.com", "right"), From("192.0.2.4")).status,
      200);
  ASSERT_EQ(LoginFromNewAddress("outage@example.com", "wrong").status, 401);
  database->Exec("ALTER TABLE users RENAME TO users_away");
  std::vector<Response> failed;
  for (int i = 0; i < 5; ++i) failed.push_back(LoginFromNewAddress("outage@example.com", "right"));
  database->Exec("ALTER TABLE users_away RENAME TO users");
  for (const Response& response : failed) {
    EXPECT_EQ(response.status, 500) << response.body;
    EXPECT_EQ(ErrorText(response), "Internal server error");
  }
  EXPECT_EQ(CountedFailures("outage@example.com"), "1");
  EXPECT_EQ(LoginFromNewAddress("outage@example.com", "right").status, 200);
}

// Without the settings nothing is limited, and nothing is counted.
class AuthLimitsOffTest : public itest::ApiTest {};

TEST_F(AuthLimitsOffTest, RepeatedSignupsAndFailedLoginsFromOneAddressAreAnsweredAsEver) {
  ASSERT_EQ(Post("/auth/signup", Credentials("free@example.com", "right")).status, 200);
  for (int i = 0; i < 25; ++i) {
    const Response failed = Post("/auth/login", Credentials("free@example.com", "wrong"));
    ASSERT_EQ(failed.status, 401);
    EXPECT_EQ(ErrorText(failed), "Invalid password");
  }
  EXPECT_EQ(Post("/auth/login", Credentials("free@example.com", "right"),
                 {{"X-Forwarded-For", "203.0.113.1"}})
                .status,
            200);
  EXPECT_EQ(Scalar("SELECT count(*) FROM login_failures"), "0");
}

// Soon after a start the service deletes every closed window, more of them
// than one statement takes, and keeps the open ones.
TEST(LoginFailurePurgeTest, AStartingServiceDeletesEveryClosedWindowAndKeepsTheOpenOnes) {
  itest::Database database;
  itest::ServiceOptions options;
  options.dotenv = itest::ServiceSettings(database);
  options.dotenv->merge(itest::Vars{{"LOGIN_FAILURES_PER_EMAIL", "3"}});
  options.environment = {{"SERVICE_MODE", "release"}};
  {
    itest::Service first(options);  // its start-up makes the table
    EXPECT_EQ(first.Stop(), 0);
  }
  database.Exec(
      "INSERT INTO login_failures (email_hash, window_start, count) "
      "SELECT 'closed-' || g, now() - interval '16 minutes', 5 FROM generate_series(1, 2500) AS g");
  database.Exec(
      "INSERT INTO login_failures (email_hash, window_start, count) "
      "VALUES ('open', now() - interval '14 minutes', 5)");
  const std::string closed = "SELECT count(*) FROM login_failures WHERE email_hash <> 'open'";

  itest::Service second(options);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (database.Query(closed)[0][0] != "0" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(database.Query(closed)[0][0], "0");
  EXPECT_EQ(database.Query("SELECT count(*) FROM login_failures WHERE email_hash = 'open'")[0][0],
            "1");
}

}  // namespace
