/*
 * Checks when a signed token is admitted, which user id its claims yield, and which JSON texts are
 * read as an object. Token() signs raw claims with one shared secret, and the current time is
 * passed as an argument, so results do not depend on the real clock. kExp is both the limit under
 * test and the moment at which the other tests verify.
 */
#include "token/verify.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "test_tokens.hpp"
#include "token/json_object.hpp"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::system_clock;

constexpr std::string_view kSecret = "verify-secret";
const Clock::time_point kExp = Clock::time_point(2000000000s);

std::string Token(std::string_view claims) {
  return test_tokens::MakeToken(test_tokens::kHS256Header, claims, kSecret);
}

TEST(VerifyToken, TimeLimitsHoldToTheWholeSecondWithoutLeeway) {
  struct Case {
    std::string claims;
    Clock::time_point now;
    bool admitted;
  };
  // A token is refused from exp itself onward, while nbf is already met at its own second.
  // Fractions of a limit are dropped: exp 2000000000.9 is refused at kExp + 500ms. An exp of 0 or
  // -0.0 sets no limit, yet 0.5 does, so zero must be tested before the fraction is cut. Huge
  // values must act as far past or future instead of overflowing, and a limit that is not a number
  // refuses the token.
  const std::vector<Case> cases = {
      {R"({"exp":2000000000})", kExp - 1s + 999ms, true},
      {R"({"exp":2000000000})", kExp, false},
      {R"({"exp":2000000000})", kExp + 1s, false},
      {R"({"exp":2000000000.9})", kExp - 1ms, true},
      {R"({"exp":2000000000.9})", kExp + 500ms, false},
      {R"({"exp":2e9})", kExp - 1ns, true},
      {R"({"exp":0})", kExp + 1000000h, true},
      {R"({"exp":-0.0})", kExp, true},
      {R"({"exp":0.5})", kExp, false},
      {R"({"exp":-1e300})", kExp, false},
      {R"({"exp":1e300})", kExp, true},
      {R"({"exp":"2100000000"})", kExp, false},
      {R"({"exp":null})", kExp, false},
      {R"({"exp":true})", kExp, false},
      {R"({"exp":[2100000000]})", kExp, false},
      {R"({"exp":{}})", kExp, false},
      {R"({"nbf":2000000000})", kExp - 1ns, false},
      {R"({"nbf":2000000000})", kExp, true},
      {R"({"nbf":2000000000.9})", kExp, true},
      {R"({"nbf":0})", Clock::time_point(), true},
      {R"({"nbf":"0"})", kExp, false},
      {R"({"nbf":1999999999,"exp":2000000001})", kExp, true},
      {R"({"iat":"yesterday","iss":null,"aud":[1,{"a":true}]})", kExp, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.claims);
    EXPECT_EQ(token::VerifyToken(Token(c.claims), kSecret, c.now).has_value(), c.admitted);
  }
}

TEST(VerifyToken, TakesTheTokenExactlyAsGiven) {
  const std::string valid = Token(R"({"user_id":1})");
  // The unmodified token must pass first, otherwise the refusals below would prove nothing.
  ASSERT_TRUE(token::VerifyToken(valid, kSecret, kExp));
  // The s suffix matters for the NUL case: a plain "\0" would append nothing.
  for (const std::string& text : {valid + " ", " " + valid, valid + "\n", valid + "\0"s,
                                  valid.substr(0, valid.size() - 1) + "="}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(token::VerifyToken(text, kSecret, kExp));
  }
}

TEST(VerifyToken, AnEmptySecretAdmitsNothing) {
  const std::string signedWithEmptyKey =
      test_tokens::MakeToken(test_tokens::kHS256Header, R"({"user_id":1})", "");
  EXPECT_FALSE(token::VerifyToken(signedWithEmptyKey, "", kExp));
  // The same claims pass with the matching secret, so the refusals around this line come from the
  // secret and not from the claims.
  EXPECT_TRUE(token::VerifyToken(Token(R"({"user_id":1})"), kSecret, kExp));
  EXPECT_FALSE(token::VerifyToken(Token(R"({"user_id":1})"), "", kExp));
}

TEST(VerifyToken, ReadsUserIdsWithinRangeOnly) {
  struct Case {
    std::string claims;
    std::optional<std::uint64_t> userId;
  };
  // Fractions are cut toward zero, 3.9 to 3, but the sign is judged before the cut: -0.5 gives no
  // id instead of 0, while -0 counts as 0.
  const std::vector<Case> cases = {
      {R"({"user_id":42})", 42},
      {R"({"user_id":3.9})", 3},
      {R"({"user_id":4.2e1})", 42},
      {R"({"user_id":-0})", 0},
      {R"({"user_id":9007199254740992})", 9007199254740992U},
      {R"({"user_id":18446744073709549568})", 18446744073709549568U},  // largest below 2^64
      {R"({"user_id":1,"user_id":2})", 2},
      {R"({"user_id":18446744073709551616})", std::nullopt},
      {R"({"user_id":1e300})", std::nullopt},
      {R"({"user_id":-1})", std::nullopt},
      {R"({"user_id":-0.5})", std::nullopt},
      {R"({"user_id":"42"})", std::nullopt},
      {R"({"user_id":true})", std::nullopt},
      {R"({"user_id":[42]})", std::nullopt},
      {R"({"user_id":{"id":42}})", std::nullopt},
      {R"({"user_id":null})", std::nullopt},
      {R"({"sub":42})", std::nullopt},
      {"null", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.claims);
    const std::optional<token::Claims> claims = token::VerifyToken(Token(c.claims), kSecret, kExp);
    // An unusable user_id does not make verification fail; it shows up in UserIdOf, which returns
    // nothing.
    ASSERT_TRUE(claims);
    EXPECT_EQ(token::UserIdOf(*claims), c.userId);
  }
}

TEST(ReadJsonObject, AcceptsOneObjectWithNumbersADoubleHolds) {
  struct Case {
    std::string text;
    bool accepted;
  };
  // A number too large for a double is refused even inside nested arrays, but 1e-400, which
  // underflows, is not. Malformed UTF-8 in a string passes, a raw control byte does not. The last
  // case nests 100000 arrays within an object, so depth must not exhaust the stack.
  const std::vector<Case> cases = {
      {"{}", true},
      {" null ", true},
      {R"({"a":{"b":[1e-400,0e999999,"\ud800",1.7976931348623157e308]}})", true},
      {"{\"a\":\"\xff\xfe\"}", true},
      {R"({"a":1e400})", false},
      {R"({"a":[[{"b":-1e309}]]})", false},
      {R"({"a":)" + std::string(400, '9') + "}", false},
      {"[]", false},
      {"[{}]", false},
      {"42", false},
      {R"("text")", false},
      {"true", false},
      {"", false},
      {"{} {}", false},
      {"{},", false},
      {"nul", false},
      {R"({"a":NaN})", false},
      {R"({"a":01})", false},
      {"{\"a\":\"\x01\"}", false},
      {std::string(100000, '[') + std::string(100000, ']'), false},
      {"{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    EXPECT_EQ(token::ReadJsonObject(c.text).has_value(), c.accepted);
  }
}

TEST(ReadJsonObject, KeepsTopLevelMembersAndTheLastOfAName) {
  // The second n wins with 2.5, and the alg and n inside o do not replace the outer ones.
  const std::optional<token::JsonObject> object =
      token::ReadJsonObject(R"({"alg":"HS384","n":1,"n":2.5,"o":{"alg":"x","n":3},"z":null})");
  ASSERT_TRUE(object);
  ASSERT_TRUE(object->Find("alg"));
  EXPECT_EQ(object->Find("alg")->kind, token::JsonKind::kString);
  EXPECT_EQ(object->Find("alg")->text, "HS384");
  ASSERT_TRUE(object->Find("n"));
  EXPECT_EQ(object->Find("n")->number, 2.5);
  EXPECT_EQ(object->Find("o")->kind, token::JsonKind::kObject);
  // A member whose value is null is still found, with kind kNull; nullptr is the answer for a name
  // that does not occur.
  EXPECT_EQ(object->Find("z")->kind, token::JsonKind::kNull);
  EXPECT_EQ(object->Find("absent"), nullptr);
}

}  // namespace
