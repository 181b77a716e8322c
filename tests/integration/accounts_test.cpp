/*
 * Drives signup and login over HTTP against a running service, then checks the outcome in its
 * database. The first tests cover what a signup stores, which logins are refused and with what
 * text, and the 72-byte password limit. Two more put rows or keys in place that the service must
 * not trust. The last two load the service with concurrent logins: one times other requests
 * meanwhile, the other overfills the hashing queue and expects refusals, then recovery.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api.hpp"
#include "host/usable_cpus.hpp"

namespace {

using itest::ErrorText;
using itest::Json;
using itest::Response;

// The suite shares one service and one database, and rows stay from test to test. Each test
// therefore signs up e-mail addresses of its own; reusing one would turn an expected 200 into a
// 409.
class AccountsTest : public itest::ApiTest {};

TEST_F(AccountsTest, SignupStoresABcryptHashAndTheTokenOpensGuardedRoutes) {
  const Response signup = Post("/auth/signup", R"({"name":"Ann","email":"ann@example.com",)"
                                               R"("password":"s3cret","role":"admin"})");
  ASSERT_EQ(signup.status, 200) << signup.body;
  EXPECT_EQ(signup.body, R"({"message":"Signup successful"})");
  const auto row =
      database->Query("SELECT name, password, role FROM users WHERE email = 'ann@example.com'");
  ASSERT_EQ(row.size(), 1U);
  EXPECT_EQ(row[0][0], "Ann");
  // A bcrypt string is 60 characters long: the 7-character prefix checked next, holding the
  // version and cost 10, then 22 of salt and 31 of hash. The salt is random, so the full value
  // cannot be compared.
  EXPECT_EQ(row[0][1].size(), 60U);
  EXPECT_EQ(row[0][1].substr(0, 7), "$2a$10$");
  EXPECT_EQ(row[0][2], "admin");

  const Response login = Post("/auth/login", R"({"email":"ann@example.com","password":"s3cret"})");
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string token = Json(login.body)["token"].GetString();
  // Only the part up to and including the first dot is the same for each token, so the comparison
  // stops after 37 characters.
  EXPECT_EQ(token.substr(0, 37), "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.");
  const Response guarded =
      http.Request("GET", "/bookings/", {}, {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(guarded.status, 200) << guarded.body;
  EXPECT_EQ(guarded.body, "[]");
}

TEST_F(AccountsTest, LoginRefusals) {
  // Bob has to exist for the "wrong" case to get as far as the password check; the first two cases
  // fail at the e-mail lookup.
  ASSERT_EQ(Post("/auth/signup", Credentials("bob@example.com", "right")).status, 200);
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // The upper-case BOB shows that addresses are matched with case. An empty password fails the
  // same 'required' check as an absent one, and a value of the wrong type is reported before any
  // field is validated.
  const std::vector<Case> cases = {
      {Credentials("nobody@example.com", "right"), 401, "Invalid email"},
      {Credentials("BOB@example.com", "right"), 401, "Invalid email"},
      {Credentials("bob@example.com", "wrong"), 401, "Invalid password"},
      {R"({"password":"right"})", 400,
       "Key: 'LoginInput.Email' Error:Field validation for 'Email' failed on the 'required' tag"},
      {R"({"email":"bob@example.com","password":""})", 400,
       "Key: 'LoginInput.Password' Error:Field validation for 'Password' failed on the "
       "'required' tag"},
      {R"({"email":1})", 400,
       "json: cannot unmarshal number into field LoginInput.email of type string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const Response response = Post("/auth/login", c.body);
    EXPECT_EQ(response.status, c.status) << response.body;
    EXPECT_EQ(ErrorText(response), c.error);
  }
}

TEST_F(AccountsTest, ASecondSignupWithTheSameEmailIsRefusedAndTheFirstPasswordStays) {
  ASSERT_EQ(Post("/auth/signup", Credentials("dup@example.com", "first")).status, 200);
  const Response second = Post("/auth/signup", Credentials("dup@example.com", "second"));
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(ErrorText(second), "Email already registered");
  EXPECT_EQ(Post("/auth/login", Credentials("dup@example.com", "first")).status, 200);
  // A refused signup must not overwrite the stored hash, so the second password opens nothing.
  EXPECT_EQ(Post("/auth/login", Credentials("dup@example.com", "second")).status, 401);
  EXPECT_EQ(Scalar("SELECT count(*) FROM users WHERE email = 'dup@example.com'"), "1");
}

TEST_F(AccountsTest, PasswordLengthCountsBytes) {
  const std::string ascii72(72, 'a');
  std::string multibyte72;  // 24 three-byte characters
  for (int i = 0; i < 24; ++i) multibyte72 += "\u20ac";
  ASSERT_EQ(Post("/auth/signup", Credentials("a72@example.com", ascii72)).status, 200);
  ASSERT_EQ(Post("/auth/signup", Credentials("m72@example.com", multibyte72)).status, 200);
  // Bytes past the 72nd take no part in the hash.
  EXPECT_EQ(Post("/auth/login", Credentials("a72@example.com", ascii72 + "tail")).status, 200);
  EXPECT_EQ(Post("/auth/login", Credentials("m72@example.com", multibyte72)).status, 200);

  // One byte over the limit. The multibyte password has only 25 characters but 24 * 3 + 1 = 73
  // bytes, so a limit counted in characters would let it through.
  for (const auto& [email, password] : {std::pair{"a73@example.com", ascii72 + "a"},
                                        std::pair{"m73@example.com", multibyte72 + "a"}}) {
    SCOPED_TRACE(email);
    const Response response = Post("/auth/signup", Credentials(email, password));
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(ErrorText(response), "Error hashing password");
    EXPECT_EQ(Scalar(std::string("SELECT count(*) FROM users WHERE email = '") + email + "'"), "0");
  }
}

TEST_F(AccountsTest, ServerOwnedKeysOfASignupAreIgnored) {
  const Response response = Post("/auth/signup", R"({"ID":777,"DeletedAt":"2020-01-01T00:00:00Z",)"
                                                 R"("email":"owned@example.com","password":"pw"})");
  ASSERT_EQ(response.status, 200) << response.body;
  EXPECT_EQ(Scalar("SELECT id <> 777 AND deleted_at IS NULL FROM users "
                   "WHERE email = 'owned@example.com'"),
            "t");
  EXPECT_EQ(Post("/auth/login", Credentials("owned@example.com", "pw")).status, 200);
}

TEST_F(AccountsTest, AMalformedStoredHashRefusesTheLogin) {
  // Written straight to the table, since a signup would store a bcrypt hash. The plain row holds
  // the very password sent below, so comparing the two as text would wrongly log the user in.
  database->Exec(
      "INSERT INTO users (created_at, updated_at, email, password) VALUES "
      "(now(), now(), 'plain@example.com', 'pw'), "
      "(now(), now(), 'md5@example.com', '$1$abcdefgh$" +
      std::string(60, 'x') + "')");
  for (const char* email : {"plain@example.com", "md5@example.com"}) {
    const Response response = Post("/auth/login", Credentials(email, "pw"));
    EXPECT_EQ(response.status, 401) << email;
    EXPECT_EQ(ErrorText(response), "Invalid password");
  }
}

// Hashing runs beside the event loops: a burst of logins leaves the rest of the service quick.
TEST_F(AccountsTest, ABurstOfLoginsDoesNotStallOtherRequests) {
  ASSERT_EQ(Post("/auth/signup", Credentials("burst@example.com", "pw")).status, 200);
  std::atomic<bool> done{false};
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&] {
      itest::Http client;
      while (!done) client.Request("POST", "/auth/login", Credentials("burst@example.com", "pw"));
    });
  }
  // Gives the four clients time to get their logins under way, so that the timed requests compete
  // with hashing.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::vector<std::chrono::steady_clock::duration> times;
  for (int i = 0; i < 21; ++i) {
    const auto started = std::chrono::steady_clock::now();
    // Not an ASSERT: returning from here would destroy threads that are still joinable, which ends
    // the whole process.
    EXPECT_EQ(http.Request("GET", "/").status, 200);
    times.push_back(std::chrono::steady_clock::now() - started);
  }
  done = true;
  for (auto& client : clients) client.join();
  // One bcrypt run takes about 70 ms: were hashing on the event loops, a
  // typical GET / would wait behind at least one.
  std::nth_element(times.begin(), times.begin() + 10, times.end());
  // With 21 samples, index 10 is the median, so a few slow requests do not fail the test. The
  // bound is half of one bcrypt run.
  EXPECT_LT(times[10], std::chrono::milliseconds(35));
}

// The hashing queue holds 128 jobs per hashing thread, one thread per usable
// CPU: more logins at once than that are refused, not queued.
TEST_F(AccountsTest, LoginsPastTheHashingQueueAreRefusedAsBusyAndTheServiceRecovers) {
  SKIP_VIA_CLUSTER(
      "each instance has a hashing queue of its own, and the burst is split between them");
  ASSERT_EQ(Post("/auth/signup", Credentials("flood@example.com", "pw")).status, 200);
  // With 4 usable CPUs this gives a queue of 512 and 768 logins. The count is taken in the test's
  // own process, so it matches the service only where both may use the same CPUs.
  const std::size_t queue = 128 * host::UsableCpus();
  const std::size_t logins = queue + queue / 2;
  const std::string body = Credentials("flood@example.com", "pw");
  const std::string request =
      "POST /auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  // Every login is sent before any answer is read, so that they all wait at once.
  std::deque<itest::Http> clients;
  for (std::size_t i = 0; i < logins; ++i) {
    // Each login needs a connection of its own to be pending together with the others. A deque
    // leaves the clients already in it where they are as it grows.
    clients.emplace_back(itest::kServicePort, std::chrono::seconds(60)).SendRaw(request);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  std::map<std::string, int> answers;  // status and error text -> count
  for (itest::Http& client : clients) {
    // Checked between answers only; it does not interrupt a read in progress.
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the flood is not drained";
    const std::optional<Response> answer = client.ReadResponse();
    ASSERT_TRUE(answer.has_value()) << "a login got no answer";
    if (answer->status == 503) {
      EXPECT_EQ(answer->body, R"({"error":"Server busy"})");
      EXPECT_EQ(answer->Header("Retry-After"), "1");
    }
    // A successful login has no error member, so its key is "200 " with a trailing space.
    ++answers[std::to_string(answer->status) + " " + ErrorText(*answer)];
  }
  // Indexing adds a missing key with count 0, so an absent answer fails here as 0 > 0.
  EXPECT_GT(answers["503 Server busy"], 0);
  EXPECT_GT(answers["200 "], 0);
  for (const auto& [answer, count] : answers) {
    EXPECT_TRUE(answer == "200 " || answer == "401 Invalid password" || answer == "503 Server busy")
        << answer << " x" << count;
  }
  // Signup hashes a password as well, so both routes must find room in the queue again.
  EXPECT_EQ(Post("/auth/login", body).status, 200);
  EXPECT_EQ(Post("/auth/signup", Credentials("after@example.com", "pw")).status, 200);
}

}  // namespace
