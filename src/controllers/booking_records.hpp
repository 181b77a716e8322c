#pragma once

#include <vector>

#include "binding/bind.hpp"
#include "controllers/answers.hpp"
#include "controllers/idempotent.hpp"
#include "controllers/listing.hpp"
#include "listing/filters.hpp"
#include "models/models.hpp"
#include "router/context.hpp"
#include "store/booking/on_open_booking.hpp"
#include "store/store.hpp"

// Passengers and transactions share their shape: recorded against a booking
// that is live and not cancelled, listed by booking.
namespace controllers::booking_records {

// The record stored nothing: tells a missing booking from a cancelled one.
inline router::Task RefuseRecord(router::Context& ctx, std::uint64_t bookingId) {
  constexpr FailureTexts kBookingLookup{.notFound = "Booking not found"};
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
  AnswerToKeep(db, record);
  if (auto created = co_await store::CreateOnOpenBooking(db, record); !created) {
    if (created.Error().Is(failure::Kind::NotFound)) {
      co_return co_await RefuseRecord(ctx, record.BookingID);
    }
    co_return Fail(ctx, created.Error());
  }
  ctx.JSON(200, record);
}

// Every record, or those of one booking, whole or a page at a time.
template <class Record>
router::Task List(router::Context& ctx) {
  const router::Query query(ctx.RawQuery());
  auto page = listing::PageOf(query);
  if (!page) co_return Fail(ctx, page.Error());
  auto ofBooking = listing::OfBooking(query);
  if (!ofBooking) co_return Fail(ctx, ofBooking.Error());
  co_await controllers::List<Record>(ctx, query, std::move(*ofBooking), *page);
}

}  // namespace controllers::booking_records
