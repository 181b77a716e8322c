/*
 * Drives the JWT guard through a real router, without a socket. The fixture puts the guard on a
 * group in front of WhoAmI, and Serve sends one request with the given Authorization fields and
 * returns the status and body. WhoAmI echoes the user id that the guard left in the context and
 * counts its runs in handlerRuns, so the tests can tell a refusal before the handler from an
 * answer by it. One table lists refusals with their exact message, the other lists admitted tokens
 * with the id each must yield.
 */
#include <utility>

#include "middleware/jwt.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <any>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "router/context.hpp"
#include "router/router.hpp"
#include "test_tokens.hpp"
#include "utils/jwt.hpp"

namespace {

namespace http = boost::beast::http;
using test_tokens::Base64Url;
using test_tokens::kHS256Header;
using test_tokens::MakeToken;
using test_tokens::SignSegments;

constexpr std::string_view kSecret = "middleware-secret";
// 2100-01-01 and 2001-09-09: far either side of any run of these tests.
constexpr std::string_view kFutureExp = "4102444800";
constexpr std::string_view kPastExp = "1000000000";

// The three messages tell the stages apart: no bearer token found in the header, a token that is
// refused, and an accepted token whose user_id is unusable.
const std::string kMissing = R"({"error":"Authorization header missing or invalid"})";
const std::string kInvalid = R"({"error":"Invalid or expired token"})";
const std::string kBadClaims = R"({"error":"Invalid token claims"})";

// Global because WhoAmI is a plain function; SetUp clears it, since tests in one process share it.
int handlerRuns = 0;

// Answers with the user the guard stored, as the handlers behind it read it.
router::Task WhoAmI(router::Context& ctx) {
  ++handlerRuns;
  const std::any* userId = ctx.Get("user_id");
  // The pointer form of any_cast gives null for any type other than std::uint64_t, so a wrongly
  // typed id answers "none" instead of throwing.
  const auto* id = userId == nullptr ? nullptr : std::any_cast<std::uint64_t>(userId);
  ctx.JSON(200, router::MessageBody(id == nullptr ? "none" : std::to_string(*id)));
  co_return;
}

std::string Token(std::string_view claims) { return MakeToken(kHS256Header, claims, kSecret); }

// Both values are spliced in as raw JSON, so the caller picks the type: 42 is a number, while "42"
// with its quotes included is text.
std::string Claims(std::string_view userId, std::string_view exp = kFutureExp) {
  return R"({"exp":)" + std::string(exp) + R"(,"user_id":)" + std::string(userId) + "}";
}

std::string Bearer(std::string_view token) { return "Bearer " + std::string(token); }

struct Answer {
  int status = 0;
  std::string body;
};

class JWTAuthMiddlewareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto guarded = r_.Root().NewGroup("/me");
    guarded.Use(middleware::JWTAuthMiddleware());
    guarded.GET("/", ROUTER_HANDLER(WhoAmI));
    handlerRuns = 0;
  }

  // Runs one request through the router without any socket; every value is a separate field.
  Answer Serve(const std::vector<std::string>& authorization) {
    router::Request request{http::verb::get, "/me/", 11};
    // insert adds a further field where set would replace the earlier one; the cases with two
    // headers need both to arrive.
    for (const std::string& value : authorization) request.insert("Authorization", value);
    router::Context ctx(request, "/me/", "", "127.0.0.1", r_.Notices());
    ctx.SetServices(services_);
    boost::asio::io_context io;
    boost::asio::co_spawn(io, r_.Serve(ctx), boost::asio::detached);
    // Returns once the coroutine has finished, so the status and body read next are final. The
    // request and context are locals here and outlive it.
    io.run();
    return {ctx.Status(), ctx.ResponseBody()};
  }

  router::Router r_{router::NoticeLog(false)};
  runtime::LoopServices services_{.features = {.JWTSecret = kSecret}};
};

TEST_F(JWTAuthMiddlewareTest, RefusesWithoutRunningTheHandler) {
  // Parts of a good token, recombined below so that a case differs from it in one respect.
  const std::string valid = Token(Claims("42"));
  const std::string header = Base64Url(kHS256Header);
  const std::string claims = Base64Url(Claims("42"));
  struct Case {
    std::string name;
    std::vector<std::string> authorization;
    std::string body;
  };
  // Where a case is signed over its own altered text, the signature matches and only the named
  // defect can refuse it; the padded segment is one. The tampered claims instead keep the
  // signature made for user 42 under claims for 43. Numbers split in two: 1e400 does not fit a
  // double and refuses the whole token, while 2^64 does fit one but is one past the largest id, so
  // only the claim is bad. Claims of null likewise count as lacking a user_id, but an array is an
  // invalid token.
  const std::vector<Case> cases = {
      {"no header", {}, kMissing},
      {"empty header", {""}, kMissing},
      {"Bearer alone", {"Bearer"}, kMissing},
      {"lower-case bearer", {"bearer " + valid}, kMissing},
      {"tab after Bearer", {"Bearer\t" + valid}, kMissing},
      {"other scheme", {"Basic " + valid}, kMissing},
      {"two blanks after Bearer", {"Bearer  " + valid}, kInvalid},
      {"Bearer and a blank, which the fields strip", {"Bearer "}, kMissing},
      {"wrong secret", {Bearer(MakeToken(kHS256Header, Claims("42"), "other"))}, kInvalid},
      {"tampered claims",
       {Bearer(header + "." + Base64Url(Claims("43")) + valid.substr(valid.rfind('.')))},
       kInvalid},
      {"padded segment",
       {Bearer(SignSegments(header, Base64Url(Claims("42")) + "==", kSecret))},
       kInvalid},
      {"two segments", {Bearer(header + "." + claims)}, kInvalid},
      {"four segments", {Bearer(valid + "." + valid.substr(valid.rfind('.') + 1))}, kInvalid},
      {"empty fourth segment", {Bearer(valid + ".")}, kInvalid},
      {"short signature", {Bearer(valid.substr(0, valid.size() - 1))}, kInvalid},
      {"signature of another algorithm",
       {Bearer(SignSegments(header, claims, kSecret, EVP_sha512()))},
       kInvalid},
      {"none with empty signature",
       {Bearer(Base64Url(R"({"alg":"none","typ":"JWT"})") + "." + claims + ".")},
       kInvalid},
      {"RS256",
       {Bearer(MakeToken(R"({"alg":"RS256","typ":"JWT"})", Claims("42"), kSecret))},
       kInvalid},
      {"alg lower-case",
       {Bearer(MakeToken(R"({"alg":"hs256"})", Claims("42"), kSecret))},
       kInvalid},
      {"alg not text", {Bearer(MakeToken(R"({"alg":256})", Claims("42"), kSecret))}, kInvalid},
      {"no alg", {Bearer(MakeToken(R"({"typ":"JWT"})", Claims("42"), kSecret))}, kInvalid},
      {"header an array", {Bearer(MakeToken(R"(["HS256"])", Claims("42"), kSecret))}, kInvalid},
      {"header a number", {Bearer(MakeToken("256", Claims("42"), kSecret))}, kInvalid},
      {"header null", {Bearer(MakeToken("null", Claims("42"), kSecret))}, kInvalid},
      {"claims not JSON", {Bearer(Token(R"({"user_id":42)"))}, kInvalid},
      {"claims an array", {Bearer(Token("[42]"))}, kInvalid},
      {"exp passed", {Bearer(Token(Claims("42", kPastExp)))}, kInvalid},
      {"exp as text", {Bearer(Token(Claims("42", R"("4102444800")")))}, kInvalid},
      {"nbf in the future", {Bearer(Token(R"({"nbf":4102444800,"user_id":42})"))}, kInvalid},
      {"number beyond double range", {Bearer(Token(Claims("1e400")))}, kInvalid},
      {"ignored claim beyond double range",
       {Bearer(Token(R"({"user_id":42,"iat":[-1e400]})"))},
       kInvalid},
      {"missing user_id", {Bearer(Token(R"({"exp":4102444800})"))}, kBadClaims},
      {"claims null", {Bearer(Token("null"))}, kBadClaims},
      {"null user_id", {Bearer(Token(Claims("null")))}, kBadClaims},
      {"text user_id", {Bearer(Token(Claims(R"("42")")))}, kBadClaims},
      {"boolean user_id", {Bearer(Token(Claims("true")))}, kBadClaims},
      {"array user_id", {Bearer(Token(Claims("[42]")))}, kBadClaims},
      {"object user_id", {Bearer(Token(Claims(R"({"id":42})")))}, kBadClaims},
      {"negative user_id", {Bearer(Token(Claims("-1")))}, kBadClaims},
      {"user_id 2^64", {Bearer(Token(Claims("18446744073709551616")))}, kBadClaims},
      {"invalid first of two headers", {"Bearer x", Bearer(valid)}, kInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = Serve(c.authorization);
    EXPECT_EQ(answer.status, 401);
    EXPECT_EQ(answer.body, c.body);
  }
  // Never reset between cases, so a single run of the handler in any of them shows here.
  EXPECT_EQ(handlerRuns, 0);
}

TEST_F(JWTAuthMiddlewareTest, AdmitsAndStoresTheUserId) {
  const std::string header = Base64Url(kHS256Header);
  // Uses the real clock, since the guard checks expiry against the time of the run.
  const std::string issued =
      utils::GenerateJWT(99, kSecret, std::chrono::system_clock::now()).value();
  // Both leave bits unused in their last character, which start out clear.
  const std::string claims = Base64Url(Claims("77"));
  const std::string token = Token(Claims("7"));
  // Otherwise the two cases below would test ordinary tokens. Claims("77") is 31 bytes, one more
  // than a multiple of 3, and leaves four bits unused; with "7" it would be 30 and leave none. The
  // 32-byte signature ending the token leaves two.
  ASSERT_NE(test_tokens::WithUnusedBitsSet(claims), claims);
  ASSERT_NE(test_tokens::WithUnusedBitsSet(token), token);
  struct Case {
    std::string name;
    std::vector<std::string> authorization;
    std::string userId;
  };
  // An exp of 0 counts as no expiry, and a fractional id loses its fraction: 3.9 gives 3. The
  // altered claims are signed as respelled, whereas the altered signature is changed after
  // signing, so that case passes only if signatures are compared as decoded bytes.
  const std::vector<Case> cases = {
      {"issued here", {Bearer(issued)}, "99"},
      {"HS384", {Bearer(MakeToken(R"({"alg":"HS384"})", Claims("7"), kSecret, EVP_sha384()))}, "7"},
      {"HS512",
       {Bearer(MakeToken(R"({"typ":"x","alg":"HS512"})", Claims("7"), kSecret, EVP_sha512()))},
       "7"},
      {"no exp", {Bearer(Token(R"({"user_id":7})"))}, "7"},
      {"exp 0", {Bearer(Token(Claims("7", "0")))}, "7"},
      {"extra claims of any type",
       {Bearer(Token(R"({"user_id":7,"iat":"now","iss":null,"aud":[1,{"x":true}],"sub":{}})"))},
       "7"},
      {"fractional user_id", {Bearer(Token(Claims("3.9")))}, "3"},
      {"user_id 2^53", {Bearer(Token(Claims("9007199254740992")))}, "9007199254740992"},
      {"user_id as exponent", {Bearer(Token(Claims("1e3")))}, "1000"},
      {"unused low bits set in the claims",
       {Bearer(SignSegments(header, test_tokens::WithUnusedBitsSet(claims), kSecret))},
       "77"},
      {"unused low bits set in the signature",
       {Bearer(test_tokens::WithUnusedBitsSet(token))},
       "7"},
      {"valid first of two headers", {Bearer(Token(Claims("7"))), "Bearer x"}, "7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = Serve(c.authorization);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, R"({"message":")" + c.userId + R"("})");
  }
  // Each case must have reached the handler exactly once.
  EXPECT_EQ(handlerRuns, static_cast<int>(cases.size()));
}

TEST_F(JWTAuthMiddlewareTest, AnEmptySecretAdmitsNoToken) {
  // The routes are already set up, so the guard has to take the secret from the services of each
  // request. The token below is signed with the same empty secret, so a matching signature alone
  // must not admit it.
  services_.features.JWTSecret = "";
  const Answer answer = Serve({Bearer(MakeToken(kHS256Header, Claims("7"), ""))});
  EXPECT_EQ(answer.status, 401);
  EXPECT_EQ(answer.body, kInvalid);
  EXPECT_EQ(handlerRuns, 0);
}

}  // namespace
