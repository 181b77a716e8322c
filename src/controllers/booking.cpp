#include "controllers/booking.hpp"

#include <cstdint>

#include "binding/bind.hpp"
#include "controllers/answers.hpp"
#include "controllers/caller.hpp"
#include "controllers/idempotent.hpp"
#include "controllers/listing.hpp"
#include "listing/filters.hpp"
#include "models/models.hpp"
#include "store/booking/booking_seat.hpp"
#include "store/booking/cancellation.hpp"
#include "store/queries.hpp"
#include "store/store.hpp"

namespace controllers {
namespace {

constexpr FailureTexts kFlightLookup{.notFound = "Flight not found"};
constexpr FailureTexts kBookingLookup{.notFound = "Booking not found"};
constexpr std::string_view kConfirmed = "confirmed";

// The booking took no seat: tells a missing flight from a full one.
router::Task RefuseBooking(router::Context& ctx, std::uint64_t flightId) {
  auto flight = co_await store::FirstByKey<models::Flight>(ctx.Services().DB(), flightId);
  if (!flight) co_return Fail(ctx, flight.Error(), kFlightLookup);
  BadRequest(ctx, "No seats available");
}

router::Task MakeBooking(router::Context& ctx, store::WriteTarget db) {
  models::Booking booking;
  if (auto bound = binding::Bind(ctx.Body(), booking); !bound) co_return Fail(ctx, bound.Error());
  booking.UserID = CallerOf(ctx);
  booking.Status = std::string(kConfirmed);
  AnswerToKeep(db, booking);
  if (auto booked = co_await store::BookSeat(db, booking); !booked) {
    if (booked.Error().Is(failure::Kind::NotFound)) {
      co_return co_await RefuseBooking(ctx, booking.FlightID);
    }
    co_return Fail(ctx, booked.Error());
  }
  ctx.JSON(200, booking);
}

// The cancellation changed nothing: tells a booking already cancelled from
// one the caller does not have.
router::Task RefuseCancellation(router::Context& ctx, std::uint64_t caller) {
  auto booking = co_await store::FirstByKey<models::Booking>(ctx.Services().DB(), ctx.Param("id"));
  if (!booking) co_return Fail(ctx, booking.Error(), kBookingLookup);
  if (booking->UserID != caller) co_return NotFound(ctx, std::string(kBookingLookup.notFound));
  ctx.JSON(409, router::ErrorBody("Booking already cancelled"));
}

}  // namespace

// Two users may use the same key: each has a scope of their own.
router::Task CreateBooking(router::Context& ctx) {
  return OncePerKey(ctx, "POST /bookings/", CallerOf(ctx), MakeBooking);
}

// Only the caller's own bookings, whole or a page at a time.
router::Task GetAllBookings(router::Context& ctx) {
  const router::Query query(ctx.RawQuery());
  auto page = listing::PageOf(query);
  if (!page) co_return Fail(ctx, page.Error());
  co_await List<models::Booking>(ctx, query, listing::BookingsOf(CallerOf(ctx)), *page);
}

// Another user's booking is answered as if it did not exist.
router::Task GetBookingByID(router::Context& ctx) {
  auto booking = co_await store::FirstByKey<models::Booking>(ctx.Services().DB(), ctx.Param("id"));
  if (!booking) co_return Fail(ctx, booking.Error(), kBookingLookup);
  if (booking->UserID != CallerOf(ctx))
    co_return NotFound(ctx, std::string(kBookingLookup.notFound));
  ctx.JSON(200, *booking);
}

router::Task CancelBooking(router::Context& ctx) {
  const std::uint64_t caller = CallerOf(ctx);
  auto cancelled = co_await store::CancelBooking(ctx.Services().DB(), ctx.Param("id"), caller);
  if (!cancelled) {
    if (cancelled.Error().Is(failure::Kind::NotFound)) {
      co_return co_await RefuseCancellation(ctx, caller);
    }
    co_return Fail(ctx, cancelled.Error(), kBookingLookup);
  }
  ctx.JSON(200, *cancelled);
}

}  // namespace controllers
