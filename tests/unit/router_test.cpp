/*
 * Exercises routing, middleware and error recovery by running requests through a router in memory.
 * Serve builds a context, runs the router's coroutine to its end on a private io_context and
 * copies out the answer. AddRoutes installs the same small route table for the fixture's router
 * and for the verbose one that a single test builds. The handlers below are the smallest that show
 * a parameter, an exception, an unencodable value and a refusal.
 */
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cmath>
#include <stdexcept>

#include <gtest/gtest.h>

#include "models/models.hpp"
#include "router/context.hpp"
#include "router/middleware.hpp"
#include "router/router.hpp"

namespace {

namespace http = boost::beast::http;

// Owns its strings, because the context they are copied from is gone once Serve returns.
struct Answer {
  int status = 0;
  std::string body;
  std::string contentType;
  std::string location;
};

// Runs one request through the router without any socket.
Answer Serve(const router::Router& r, http::verb method, std::string target,
             std::vector<std::pair<std::string, std::string>> headers = {}) {
  router::Request request{method, target, 11};
  for (auto& [name, value] : headers) request.set(name, value);
  // The path and query are passed to the context separately, without the question mark; a target
  // without one gets an empty query.
  const std::size_t question = target.find('?');
  const std::string path = target.substr(0, question);
  const std::string query = question == std::string::npos ? "" : target.substr(question + 1);
  router::Context ctx(request, path, query, "127.0.0.1", r.Notices());
  boost::asio::io_context io;
  // With detached nobody receives an exception from the coroutine, so a test sees only what was
  // left in the context.
  boost::asio::co_spawn(io, r.Serve(ctx), boost::asio::detached);
  io.run();
  return {ctx.Status(), ctx.ResponseBody(), std::string(ctx.ResponseHeader("Content-Type")),
          std::string(ctx.ResponseHeader("Location"))};
}

router::Task Echo(router::Context& ctx) {
  // A route without an id parameter yields an empty message, which is how the table below tells
  // "/flights/" from "/flights/7".
  ctx.JSON(200, router::MessageBody(std::string(ctx.Param("id"))));
  co_return;
}

// The co_return is never reached but makes this a coroutine, so the exception is raised while it
// runs and not by the call that creates it. The panic test searches the report for this function's
// name, so rename both together.
router::Task Throws(router::Context&) {
  throw std::runtime_error("handler failed");
  co_return;
}

router::Task NotANumber(router::Context& ctx) {
  models::Flight flight;
  // JSON has no way to write NaN, so encoding this flight fails after the handler has given its
  // status.
  flight.Price = std::nan("");
  ctx.JSON(201, flight);
  co_return;
}

router::Task Refuse(router::Context& ctx) {
  ctx.JSON(401, router::ErrorBody("no"));
  // Abort stops the chain after the answer is set; otherwise Echo would run next and the guarded
  // route would not keep its 401.
  ctx.Abort();
  co_return;
}

// verboseRecovery: the panic report carries the request dump, as in debug mode.
void AddRoutes(router::Router& r, bool verboseRecovery) {
  r.Use(router::Recovery(verboseRecovery));
  auto flights = r.Root().NewGroup("/flights");
  flights.GET("/", ROUTER_HANDLER(Echo));
  flights.POST("/", ROUTER_HANDLER(Echo));
  flights.GET("/:id", ROUTER_HANDLER(Echo));
  flights.PUT("/:id", ROUTER_HANDLER(Echo));
  auto guarded = r.Root().NewGroup("/bookings");
  guarded.Use(ROUTER_HANDLER(Refuse));
  guarded.POST("/", ROUTER_HANDLER(Echo));
  r.Root().GET("/panic", ROUTER_HANDLER(Throws));
  r.Root().GET("/nan", ROUTER_HANDLER(NotANumber));
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override { AddRoutes(r, false); }
  router::Router r{router::NoticeLog(false)};
};

TEST_F(RouterTest, MatchesRedirectsAndRefuses) {
  struct Case {
    http::verb method;
    std::string target;
    int status;
    std::string body;
    std::string location;
  };
  const std::string notFound = "404 page not found";
  // A path that differs from a route only by its final slash is redirected, with the query kept:
  // GET gets 301 and a small HTML body, POST gets 307, which tells clients to repeat the same
  // method. The redirect needs a route for that method, so DELETE on "/flights" is a 404.
  // "/bookings" answers 307, not 401, so the group's guard does not run for a redirect. HEAD is
  // not served by a GET route, and case matters.
  const std::vector<Case> cases = {
      {http::verb::get, "/flights/7", 200, R"({"message":"7"})", ""},
      {http::verb::get, "/flights/", 200, R"({"message":""})", ""},
      {http::verb::get, "/flights", 301, "<a href=\"/flights/\">Moved Permanently</a>.\n\n",
       "/flights/"},
      {http::verb::get, "/flights?page=2", 301,
       "<a href=\"/flights/?page=2\">Moved Permanently</a>.\n\n", "/flights/?page=2"},
      {http::verb::get, "/flights/7/", 301, "<a href=\"/flights/7\">Moved Permanently</a>.\n\n",
       "/flights/7"},
      {http::verb::post, "/bookings", 307, "", "/bookings/"},
      {http::verb::post, "/bookings/", 401, R"({"error":"no"})", ""},
      {http::verb::patch, "/flights/7", 404, notFound, ""},
      {http::verb::head, "/flights/", 404, notFound, ""},
      {http::verb::post, "/", 404, notFound, ""},
      {http::verb::put, "/flights/", 404, notFound, ""},
      {http::verb::delete_, "/flights", 404, notFound, ""},
      {http::verb::get, "/flights//7", 404, notFound, ""},
      {http::verb::get, "/Flights/7", 404, notFound, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(http::to_string(c.method)) + " " + c.target);
    const Answer answer = Serve(r, c.method, c.target);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    EXPECT_EQ(answer.location, c.location);
    if (c.status == 404) {
      EXPECT_EQ(answer.contentType, "text/plain");
    }
  }
}

TEST_F(RouterTest, RedirectHonoursForwardedPrefixButNeverLeavesTheHost) {
  // The prefix, a slash and the path are joined as they are: "/api" + "/" + "/flights/".
  EXPECT_EQ(Serve(r, http::verb::get, "/flights", {{"X-Forwarded-Prefix", "/api"}}).location,
            "/api//flights/");
  // Browsers read a Location that starts with two slashes as naming another host, so only its
  // first two characters matter here.
  EXPECT_EQ(Serve(r, http::verb::get, "/flights", {{"X-Forwarded-Prefix", "//evil.com"}})
                .location.substr(0, 2)
                .find("//"),
            std::string::npos);
}

TEST_F(RouterTest, PanicBecomesAnEmpty500AndTheNextRequestIsServed) {
  // The fixture's router was set up without the request dump, so this test needs a second one.
  router::Router debug{router::NoticeLog(false)};
  AddRoutes(debug, true);
  const std::string credential = std::string("Bearer ") + "tok" + "en-" + std::to_string(42);
  // Capturing has to start before the request is served, since the report is written to stderr
  // while it runs.
  testing::internal::CaptureStderr();
  const Answer answer = Serve(debug, http::verb::get, "/panic", {{"Authorization", credential}});
  const std::string report = testing::internal::GetCapturedStderr();
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, "");
  EXPECT_NE(report.find("[Recovery]"), std::string::npos);
  EXPECT_NE(report.find("handler failed"), std::string::npos);
  EXPECT_NE(report.find("Throws"), std::string::npos) << report;
  // The header's name stays in the dump and its value becomes an asterisk; the next check makes
  // sure the value appears nowhere else either.
  EXPECT_NE(report.find("Authorization: *\r\n"), std::string::npos) << report;
  EXPECT_EQ(report.find(credential), std::string::npos);
  EXPECT_EQ(Serve(debug, http::verb::get, "/flights/1").status, 200);
}

TEST_F(RouterTest, UnencodableValueSendsTheNotedStatusWithNoBody) {
  const Answer answer = Serve(r, http::verb::get, "/nan");
  EXPECT_EQ(answer.status, 201);
  // Empty, not a half-written object: nothing encoded before the NaN may be sent.
  EXPECT_EQ(answer.body, "");
}

TEST(MatchPattern, TakesOneNonEmptySegmentPerParameter) {
  std::vector<std::pair<std::string, std::string>> params;
  EXPECT_TRUE(router::MatchPattern("/flights/:id", "/flights/12", &params));
  ASSERT_EQ(params.size(), 1U);
  EXPECT_EQ(params[0].second, "12");
  // A parameter matches neither an empty segment nor more than one. The list may be null in these
  // calls, which expect no match.
  EXPECT_FALSE(router::MatchPattern("/flights/:id", "/flights/", nullptr));
  EXPECT_FALSE(router::MatchPattern("/flights/:id", "/flights/1/2", nullptr));
  EXPECT_FALSE(router::MatchPattern("/flights/", "/flights", nullptr));
}

}  // namespace
