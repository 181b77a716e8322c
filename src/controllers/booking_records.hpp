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
#include "store/booking/next_transaction.hpp"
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

// What the booking a record stored nothing against is now.
enum class Refusal { Answered, Held, Open };

// The record stored nothing: answers for a missing booking, a cancelled
// one or a hold past its time. Tells the caller when the booking is held
// before its time (a payment is PayHold's) or open again (confirmed since).
inline boost::asio::awaitable<Refusal> RefuseRecord(router::Context& ctx, std::uint64_t bookingId) {
  auto booking =
      co_await store::FirstByKey<models::BookingWithHold>(ctx.Services().DB(), bookingId);
  if (!booking) {
    Fail(ctx, booking.Error(), kBookingLookup);
    co_return Refusal::Answered;
  }
  if (booking->Status == models::kHeld) co_return Refusal::Held;
  if (booking->Status == models::kExpired) {
    ctx.JSON(409, router::ErrorBody("Hold expired"));
    co_return Refusal::Answered;
  }
  if (booking->Status != "cancelled") co_return Refusal::Open;
  ctx.JSON(409, router::ErrorBody("Booking is cancelled"));
  co_return Refusal::Answered;
}

// CreateOnOpenBooking once more, after a write through `db` that stored
// nothing; whether it stored the record.
template <class Record>
boost::asio::awaitable<failure::Expected<bool>> CreateAgain(store::WriteTarget db, Record& record) {
  bool stored = false;
  const auto write = [&](store::WriteTarget tx) -> boost::asio::awaitable<failure::Expected<>> {
    auto created = co_await store::CreateOnOpenBooking(tx, record);
    if (!created && !created.Error().Is(failure::Kind::NotFound)) co_return created;
    stored = static_cast<bool>(created);
    co_return failure::Expected<>();
  };
  if (auto done = co_await store::InNextTransaction(db, write); !done) co_return done.Error();
  co_return stored;
}

// Binds the body, lets `complete` set what the server decides and stores the
// record through `db`. A record the booking's state refused is tried once
// more when the booking changed meanwhile; a payment of a hold goes to `pay`
// (see PayHold), which tells whether it stored it.
template <class Record, class Complete, class PayHold>
router::Task Create(router::Context& ctx, store::WriteTarget db, Complete complete, PayHold pay) {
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
    if (!created.Error().Is(failure::Kind::NotFound)) co_return Fail(ctx, created.Error());
    // Each turn follows a change of the booking's state, of which there are few.
    for (int turn = 0; turn < 3; ++turn) {
      const Refusal refusal = co_await RefuseRecord(ctx, record.BookingID);
      if (refusal == Refusal::Answered) co_return;
      const auto stored =
          refusal == Refusal::Held ? co_await pay(db, record) : co_await CreateAgain(db, record);
      if (!stored) co_return Fail(ctx, stored.Error());
      if (*stored) co_return ctx.JSON(200, record);
    }
    co_return Fail(ctx, failure::Fault("a booking kept changing while a record was stored"));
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
