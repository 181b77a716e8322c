#include "controllers/booking.hpp"

#include <any>
#include <cstdint>

#include "binding/bind.hpp"
#include "controllers/answers.hpp"
#include "models/models.hpp"
#include "store/booking_seat.hpp"
#include "store/store.hpp"

namespace controllers {
namespace {

constexpr const char* kFlightNotFound = "Flight not found";
constexpr const char* kBookingNotFound = "Booking not found";

// The caller, as the bearer guard found it in the token.
std::uint64_t Caller(const router::Context& ctx) {
  return std::any_cast<std::uint64_t>(*ctx.Get("user_id"));
}

// The booking took no seat: tells a missing flight from a full one.
router::Task RefuseBooking(router::Context& ctx, std::uint64_t flightId) {
  models::Flight flight;
  if (auto error = co_await store::FirstByKey(flight, flightId)) {
    co_return LookupFailed(ctx, *error, kFlightNotFound);
  }
  BadRequest(ctx, "No seats available");
}

}  // namespace

router::Task CreateBooking(router::Context& ctx) {
  models::Booking booking;
  if (auto failure = binding::Bind(ctx.Body(), booking)) co_return BadRequest(ctx, *failure);
  booking.UserID = Caller(ctx);
  booking.Status = "confirmed";
  if (auto error = co_await store::BookSeat(booking)) {
    if (error->IsNotFound()) co_return co_await RefuseBooking(ctx, booking.FlightID);
    co_return Failed(ctx, *error);
  }
  ctx.JSON(200, booking);
}

// Only the caller's own bookings.
router::Task GetAllBookings(router::Context& ctx) {
  std::optional<std::vector<models::Booking>> bookings;
  const std::uint64_t caller = Caller(ctx);
  if (!store::FitsBigint(caller)) {
    bookings.emplace();  // no stored booking can name such a user
  } else {
    // Braced lists inside a co_await trip g++ 12: the values get a name first.
    store::BoundList byCaller{store::BindValue(caller)};
    if (auto error = co_await store::AllMatch(bookings, "user_id = ?", std::move(byCaller))) {
      co_return Failed(ctx, *error);
    }
  }
  ctx.JSON(200, bookings);
}

// Another user's booking is answered as if it did not exist.
router::Task GetBookingByID(router::Context& ctx) {
  models::Booking booking;
  if (auto error = co_await store::FirstByKey(booking, ctx.Param("id"))) {
    co_return LookupFailed(ctx, *error, kBookingNotFound);
  }
  if (booking.UserID != Caller(ctx)) co_return NotFound(ctx, kBookingNotFound);
  ctx.JSON(200, booking);
}

}  // namespace controllers
