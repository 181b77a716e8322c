/*
 * Checks that utils::GenerateJWT gives exactly the expected token for a fixed secret, time and
 * user, and gives none for an empty secret. The clock is a parameter, which makes the tokens
 * repeatable.
 */
#include "utils/jwt.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "token/verify.hpp"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::system_clock;

constexpr std::string_view kHeaderSegment = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9";

TEST(GenerateJWT, MatchesTokensSignedIndependently) {
  struct Case {
    // May hold zero bytes. The second case splits its literal after \xff because the e that
    // follows would otherwise be read as another hex digit.
    std::string secret;
    Clock::time_point now;
    // The cases reach both ends of the range, 0 and 2^64 - 1; the latter would be rounded if it
    // passed through a double.
    std::uint64_t userId;
    std::string token;
  };
  // Computed with Python's hmac and base64 modules; the fraction of a second is dropped.
  const std::vector<Case> cases = {
      {"test-secret", Clock::time_point(1700000000s + 999ms), 42,
       "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJleHAiOjE3MDAwODY0MDAsInVzZXJfaWQiOjQyfQ."
       "7XmKog7RPWBfm34pJsXke_Bjj-3jHZa-Xk7b9h2fako"},
      {"\x00k\xff"
       "ey"s,
       Clock::time_point(), 18446744073709551615U,
       "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
       "eyJleHAiOjg2NDAwLCJ1c2VyX2lkIjoxODQ0Njc0NDA3MzcwOTU1MTYxNX0."
       "csFbYC1ejvIXXz9VV3h24sMvCvR9As7AdP_KqwSp8qM"},
      {"s", Clock::time_point(1234567890s), 0,
       "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJleHAiOjEyMzQ2NTQyOTAsInVzZXJfaWQiOjB9."
       "mNw9xsPuYtnLQlDFI_fnzwoVp9UNtSmNNzeKyE1clkk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.userId);
    EXPECT_EQ(utils::GenerateJWT(c.userId, c.secret, c.now), c.token);
  }
}

TEST(GenerateJWT, RefusesAnEmptySecret) {
  EXPECT_EQ(utils::GenerateJWT(1, "", Clock::now()), std::nullopt);
}

}  // namespace
