#include "controllers/booking.hpp"

#include <cstdint>

#include "binding/bind.hpp"
#include "binding/flag.hpp"
#include "controllers/answers.hpp"
#include "controllers/caller.hpp"
#include "controllers/idempotent.hpp"
#include "controllers/listing.hpp"
#include "listing/filters.hpp"
#include "metrics/record.hpp"
#include "models/models.hpp"
#include "store/booking/booking_seat.hpp"
#include "store/booking/cancellation.hpp"
#include "store/booking/hold_seat.hpp"
#include "store/queries.hpp"
#include "store/store.hpp"

namespace controllers {
namespace {

constexpr FailureTexts kFlightLookup{.notFound = "Flight not found"};
constexpr FailureTexts kBookingLookup{.notFound = "Booking not found"};
constexpr std::string_view kConfirmed = "confirmed";
constexpr std::string_view kCancelled = "cancelled";
constexpr std::string_view kHoldKey = "hold";

void CountExpired(router::Context& ctx, std::int64_t expired) {
  metrics::CountHolds(ctx.Counters(), metrics::HoldEvent::Expired,
                      static_cast<std::uint64_t>(expired));
}

// Answers a request for a seat that took none; false when it took one.
bool Refused(router::Context& ctx, const store::SeatResult& result) {
  CountExpired(ctx, result.expired);
  switch (result.outcome) {
    case store::SeatOutcome::Taken:
      return false;
    case store::SeatOutcome::TooManyHolds:
      ctx.JSON(409, router::ErrorBody("Too many active holds"));
      return true;
    case store::SeatOutcome::NoFlight:
      NotFound(ctx, std::string(kFlightLookup.notFound));
      return true;
    case store::SeatOutcome::NoSeat:
      BadRequest(ctx, "No seats available");
      return true;
  }
  return false;
}

// The booking took no seat: tells a missing flight from a full one. A full
// flight with holds past their time expires them and takes a seat so freed.
router::Task RefuseBooking(router::Context& ctx, store::WriteTarget db, models::Booking& booking) {
  auto overdue = co_await store::HasOverdueHolds(ctx.Services().DB(), booking.FlightID);
  if (!overdue) co_return Fail(ctx, overdue.Error(), kFlightLookup);
  if (!*overdue) co_return BadRequest(ctx, "No seats available");
  auto booked = co_await store::BookSeatAfterExpiry(db, booking);
  if (!booked) co_return Fail(ctx, booked.Error());
  if (Refused(ctx, *booked)) co_return;
  ctx.JSON(200, booking);
}

// A seat held for the caller until HOLD_SECONDS have passed, to be paid for
// (POST /transactions/) before then.
router::Task MakeHold(router::Context& ctx, store::WriteTarget db, models::BookingWithHold& hold) {
  hold.Status = std::string(models::kHeld);
  const runtime::Features& features = ctx.Services().features;
  AnswerToKeep(db, hold);
  auto held = co_await store::HoldSeat(
      db, hold, {.length = features.holdLength, .perUser = features.holdsPerUser});
  if (!held) co_return Fail(ctx, held.Error());
  if (Refused(ctx, *held)) co_return;
  metrics::CountHolds(ctx.Counters(), metrics::HoldEvent::Made);
  ctx.JSON(200, hold);
}

router::Task MakeBooking(router::Context& ctx, store::WriteTarget db) {
  models::BookingWithHold booking;
  if (auto bound = binding::Bind(ctx.Body(), static_cast<models::Booking&>(booking)); !bound)
    co_return Fail(ctx, bound.Error());
  booking.UserID = CallerOf(ctx);
  if (binding::SetsFlag(ctx.Body(), kHoldKey)) co_return co_await MakeHold(ctx, db, booking);
  models::Booking& confirmed = booking;
  confirmed.Status = std::string(kConfirmed);
  AnswerToKeep(db, confirmed);
  if (auto booked = co_await store::BookSeat(db, confirmed); !booked) {
    if (booked.Error().Is(failure::Kind::NotFound)) {
      co_return co_await RefuseBooking(ctx, db, confirmed);
    }
    co_return Fail(ctx, booked.Error());
  }
  ctx.JSON(200, confirmed);
}

// Answers a cancellation that found nothing to cancel.
router::Task AnswerNotCancelled(router::Context& ctx, std::uint64_t caller, bool heldBefore) {
  auto booking =
      co_await store::FirstByKey<models::BookingWithHold>(ctx.Services().DB(), ctx.Param("id"));
  if (!booking) co_return Fail(ctx, booking.Error(), kBookingLookup);
  if (booking->UserID != caller) co_return NotFound(ctx, std::string(kBookingLookup.notFound));
  if (booking->Status == kCancelled) {
    co_return ctx.JSON(409, router::ErrorBody("Booking already cancelled"));
  }
  if (heldBefore || booking->ShowsHold())
    co_return ctx.JSON(409, router::ErrorBody("Hold expired"));
  Fail(ctx, failure::Fault("a booking neither cancelled nor held could not be cancelled"));
}

// The cancellation changed nothing: the booking is already cancelled, not
// the caller's, or made as a hold, which CancelHold cancels before its
// time and refuses after it.
router::Task RefuseCancellation(router::Context& ctx, std::uint64_t caller) {
  auto booking =
      co_await store::FirstByKey<models::BookingWithHold>(ctx.Services().DB(), ctx.Param("id"));
  if (!booking) co_return Fail(ctx, booking.Error(), kBookingLookup);
  if (booking->UserID != caller || booking->Status == kCancelled) {
    co_return co_await AnswerNotCancelled(ctx, caller, false);
  }
  auto cancelled = co_await store::CancelHold(ctx.Services().DB(), *booking);
  if (!cancelled) co_return Fail(ctx, cancelled.Error(), kBookingLookup);
  CountExpired(ctx, cancelled->expired);
  if (!cancelled->cancelled) co_return co_await AnswerNotCancelled(ctx, caller, true);
  metrics::CountHolds(ctx.Counters(), metrics::HoldEvent::Cancelled);
  ctx.JSON(200, *cancelled->cancelled);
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
  co_await List<models::BookingWithHold>(ctx, query, listing::BookingsOf(CallerOf(ctx)), *page);
}

// Another user's booking is answered as if it did not exist.
router::Task GetBookingByID(router::Context& ctx) {
  auto booking =
      co_await store::FirstByKey<models::BookingWithHold>(ctx.Services().DB(), ctx.Param("id"));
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
