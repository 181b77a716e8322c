#pragma once

#include <optional>
#include <vector>

#include "binding/bind.hpp"
#include "controllers/answers.hpp"
#include "models/models.hpp"
#include "router/context.hpp"
#include "store/store.hpp"

// Passengers and transactions share their shape: recorded against a live
// booking, listed whole.
namespace controllers::booking_records {

// Binds the body, lets `complete` set what the server decides, checks that
// the booking exists and stores the record.
template <class Record, class Complete>
router::Task Create(router::Context& ctx, Complete complete) {
  constexpr FailureTexts kBookingLookup{.notFound = "Booking not found"};
  Record record;
  if (auto bound = binding::Bind(ctx.Body(), record); !bound) co_return Fail(ctx, bound.Error());
  complete(record);
  store::Pool& db = ctx.Services().DB();
  auto booking = co_await store::FirstByKey<models::Booking>(db, record.BookingID);
  if (!booking) co_return Fail(ctx, booking.Error(), kBookingLookup);
  if (auto created = co_await store::Create(db, record); !created) {
    co_return Fail(ctx, created.Error());
  }
  ctx.JSON(200, record);
}

template <class Record>
router::Task List(router::Context& ctx) {
  auto records = co_await store::All<Record>(ctx.Services().DB());
  if (!records) co_return Fail(ctx, records.Error());
  ctx.JSON(200, *records);
}

}  // namespace controllers::booking_records
