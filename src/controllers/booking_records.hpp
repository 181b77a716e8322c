#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "binding/bind.hpp"
#include "controllers/answers.hpp"
#include "controllers/caller.hpp"
#include "controllers/idempotent.hpp"
#include "controllers/listing.hpp"
#include "listing/filters.hpp"
#include "models/models.hpp"
#include "router/context.hpp"
#include "store/booking/on_open_booking.hpp"
#include "store/not_found.hpp"
#include "store/store.hpp"

// Passengers and transactions share their shape: recorded against a booking
// that is live and not cancelled, listed by booking. Under PRIVATE_RECORDS
// they are their bookings' owners' alone, and operators'.
namespace controllers::booking_records {

inline constexpr FailureTexts kBookingLookup{.notFound = "Booking not found"};

// Whose bookings the caller may see and record against: under
// PRIVATE_RECORDS their own, unless they are an operator; anyone's
// (nullopt) otherwise.
inline std::optional<std::uint64_t> OwnerOf(const router::Context& ctx) {
  if (!ctx.Services().features.privateRecords || ctx.CallerIsOperator()) return std::nullopt;
  return CallerOf(ctx);
}

// The caller an Idempotency-Key is kept for: under PRIVATE_RECORDS the
// caller, so that no one replays or blocks another's key; 0, no one, while
// the records are open. No account has key 0, so a key kept under one
// setting is never the one looked for under the other.
inline std::uint64_t KeyCallerOf(const router::Context& ctx) {
  return ctx.Services().features.privateRecords ? CallerOf(ctx) : 0;
}

// Another owner's booking is answered as if it did not exist, as
// GET /bookings/:id answers it.
inline boost::asio::awaitable<failure::Expected<>> OwnedBy(router::Context& ctx,
                                                           std::uint64_t bookingId,
                                                           std::uint64_t owner) {
  auto booking = co_await store::FirstByKey<models::Booking>(ctx.Services().DB(), bookingId);
  if (!booking) co_return booking.Error();
  if (booking->UserID != owner) co_return store::NotFoundError();
  co_return failure::Expected<>();
}

// The record stored nothing: tells a missing booking from a cancelled one.
inline router::Task RefuseRecord(router::Context& ctx, std::uint64_t bookingId) {
  auto booking = co_await store::FirstByKey<models::Booking>(ctx.Services().DB(), bookingId);
  if (!booking) co_return Fail(ctx, booking.Error(), kBookingLookup);
  ctx.JSON(409, router::ErrorBody("Booking is cancelled"));
}

// Binds the body, lets `complete` set what the server decides and stores the
// record through `db`.
template <class Record, class Complete>
router::Task Create(router::Context& ctx, store::WriteTarget db, Complete complete) {
  Record record;
  if (auto bound = binding::Bind(ctx.Body(), record); !bound) co_return Fail(ctx, bound.Error());
  complete(record);
  if (const std::optional<std::uint64_t> owner = OwnerOf(ctx)) {
    if (auto owned = co_await OwnedBy(ctx, record.BookingID, *owner); !owned) {
      co_return Fail(ctx, owned.Error(), kBookingLookup);
    }
  }
  AnswerToKeep(db, record);
  if (auto created = co_await store::CreateOnOpenBooking(db, record); !created) {
    if (created.Error().Is(failure::Kind::NotFound)) {
      co_return co_await RefuseRecord(ctx, record.BookingID);
    }
    co_return Fail(ctx, created.Error());
  }
  ctx.JSON(200, record);
}

// Every record the caller may see, or those of one booking, whole or a page
// at a time.
template <class Record>
router::Task List(router::Context& ctx) {
  const router::Query query(ctx.RawQuery());
  auto page = listing::PageOf(query);
  if (!page) co_return Fail(ctx, page.Error());
  auto ofBooking = listing::OfBooking(query);
  if (!ofBooking) co_return Fail(ctx, ofBooking.Error());
  if (const std::optional<std::uint64_t> owner = OwnerOf(ctx)) {
    listing::OnlyBookingsOf(*ofBooking, *owner);
  }
  co_await controllers::List<Record>(ctx, query, std::move(*ofBooking), *page);
}

}  // namespace controllers::booking_records
