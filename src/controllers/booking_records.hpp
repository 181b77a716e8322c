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
  Record record;
  if (auto failure = binding::Bind(ctx.Body(), record)) co_return BadRequest(ctx, *failure);
  complete(record);
  models::Booking booking;
  if (auto error = co_await store::FirstByKey(booking, record.BookingID)) {
    co_return LookupFailed(ctx, *error, "Booking not found");
  }
  if (auto error = co_await store::Create(record)) co_return Failed(ctx, *error);
  ctx.JSON(200, record);
}

template <class Record>
router::Task List(router::Context& ctx) {
  std::optional<std::vector<Record>> records;
  if (auto error = co_await store::All(records)) co_return Failed(ctx, *error);
  ctx.JSON(200, records);
}

}  // namespace controllers::booking_records
