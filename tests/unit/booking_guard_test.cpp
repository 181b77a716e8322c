// A booking route that lost its bearer guard must fail its requests, never
// the process: the handlers find no caller, and recovery answers 500.

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "controllers/booking.hpp"
#include "router/context.hpp"
#include "router/middleware.hpp"
#include "router/router.hpp"

namespace {

namespace http = boost::beast::http;

TEST(BookingWithoutGuard, FailsTheRequestWithoutACaller) {
  router::Router r{router::NoticeLog(false)};
  r.Use(router::Recovery(false));
  r.Root().POST("/bookings/", ROUTER_HANDLER(controllers::CreateBooking));

  router::Request request{http::verb::post, "/bookings/", 11};
  request.body() = R"({"flight_id":1})";
  router::Context ctx(request, "/bookings/", "", "127.0.0.1", r.Notices());
  boost::asio::io_context io;
  boost::asio::co_spawn(io, r.Serve(ctx), boost::asio::detached);
  io.run();

  EXPECT_FALSE(ctx.Caller().has_value());
  EXPECT_EQ(ctx.Status(), 500);
}

TEST(BookingWithoutGuard, ACallerIsOnlyTheGuardsUnsignedId) {
  router::Request request{http::verb::get, "/", 11};
  router::Context ctx(request, "/", "", "127.0.0.1", router::NoticeLog(false));
  ctx.Set(std::string(router::Context::kCallerKey), std::string("7"));  // not the guard's type
  EXPECT_FALSE(ctx.Caller().has_value());
  ctx.SetCaller(7);
  EXPECT_EQ(ctx.Caller(), 7U);
  EXPECT_EQ(std::any_cast<std::uint64_t>(*ctx.Get("user_id")), 7U);
}

}  // namespace
