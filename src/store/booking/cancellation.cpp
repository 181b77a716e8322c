#include "store/booking/cancellation.hpp"

#include "store/booking/hold_expiry.hpp"
#include "store/not_found.hpp"
#include "store/pg/store_log.hpp"
#include "store/rows.hpp"
#include "store/run.hpp"
#include "store/sqlstate.hpp"
#include "store/transaction.hpp"

namespace store {
namespace {

// $1 the time of the cancellation, $2 the booking's key, $3 its owner. Two
// cancellations of one booking meet on its row: the second waits for the
// first and then finds it cancelled. A hold, held or expired, is CancelHold's.
constexpr std::string_view kCancel =
    "UPDATE \"bookings\" SET \"status\" = 'cancelled', \"updated_at\" = $1 "
    "WHERE \"id\" = $2 AND \"user_id\" = $3 AND \"deleted_at\" IS NULL "
    "AND \"status\" NOT IN ('cancelled', 'held', 'expired') RETURNING *";

// The same for a booking made as a hold, whose flight the transaction holds
// locked: one held before its time, whose hold row goes with it, or one
// confirmed since. Its row is where it meets an expiry: once the row is
// ours, a hold expired meanwhile is no longer "held".
constexpr std::string_view kCancelHold =
    "WITH cancelled AS (UPDATE \"bookings\" SET \"status\" = 'cancelled', \"updated_at\" = $1 "
    "WHERE \"id\" = $2 AND \"user_id\" = $3 AND \"deleted_at\" IS NULL "
    "AND (\"status\" = 'confirmed' OR (\"status\" = 'held' AND EXISTS (SELECT FROM "
    "\"booking_holds\" h WHERE h.\"booking_id\" = \"bookings\".\"id\" "
    "AND h.\"expires_at\" > now()))) RETURNING *), "
    "released AS (DELETE FROM \"booking_holds\" WHERE \"booking_id\" IN "
    "(SELECT \"id\" FROM cancelled)) SELECT * FROM cancelled";

// $1 the time, $2 the flight, $3 the booking. A statement of its own after
// kCancel: it reads the payments as of now, after any payment that held the
// booking's row (see CreateOnOpenBooking) has committed. A seat count is
// stored as sent, up to the largest bigint: the seat given back stops there
// rather than overflow. Each refund repeats its payment's amount as stored.
constexpr std::string_view kGiveBack =
    "WITH seat AS (UPDATE \"flights\" SET \"seats_available\" = "
    "least(\"seats_available\", 9223372036854775806) + 1, "
    "\"updated_at\" = $1 WHERE \"id\" = $2) "
    "INSERT INTO \"transactions\" "
    "(\"created_at\", \"updated_at\", \"booking_id\", \"amount\", \"status\", \"payment_mode\") "
    "SELECT $1, $1, \"booking_id\", \"amount\", 'refunded', \"payment_mode\" "
    "FROM \"transactions\" WHERE \"booking_id\" = $3 AND \"status\" = 'paid' "
    "AND \"deleted_at\" IS NULL ORDER BY \"id\"";

// Cancels with `cancel` in `tx` and gives the seat and the payments back.
boost::asio::awaitable<failure::Expected<models::Booking>> CancelIn(Pool& pool, Transaction& tx,
                                                                    std::string_view cancel,
                                                                    std::string_view key,
                                                                    std::uint64_t caller,
                                                                    std::source_location where) {
  const wallclock::Timestamp now = wallclock::Timestamp::Now();
  const BoundList cancelParams{BindValue(now), BindValue(std::string(key)), BindValue(caller)};
  const Outcome cancelled =
      co_await Run(pool, cancel, cancelParams, RunMode::ExpectRow, tx.Connection(), where);
  if (!cancelled.done) co_return AsLookupFailure(cancelled.done.Error());
  models::Booking booking;
  const PGresult* row = cancelled.result.get();
  if (failure::Expected<> read = ReadRow(row, 0, ColumnPositions<models::Booking>(row), booking);
      !read) {
    log::ErrorMessage(where, read.Error().text);
    co_return read.Error();
  }

  const BoundList giveBackParams{BindValue(now), BindValue(booking.FlightID),
                                 BindValue(booking.ID)};
  const Outcome givenBack =
      co_await Run(pool, kGiveBack, giveBackParams, RunMode::Plain, tx.Connection(), where);
  if (!givenBack.done) co_return givenBack.done.Error();
  co_return booking;
}

}  // namespace

boost::asio::awaitable<failure::Expected<models::Booking>> CancelBooking(
    Pool& pool, std::string_view key, std::uint64_t caller, std::source_location where) {
  // No stored booking has such a key or owner.
  if (!IsKeyText(key) || !FitsBigint(caller)) co_return NotFoundError();
  auto tx = co_await Transaction::Begin(pool, caller);
  if (!tx) co_return tx.Error();
  auto booking = co_await CancelIn(pool, *tx, kCancel, key, caller, where);
  if (!booking) co_return booking;
  if (failure::Expected<> committed = co_await tx->Commit(where); !committed)
    co_return committed.Error();
  co_return booking;
}

boost::asio::awaitable<failure::Expected<HoldCancellation>> CancelHold(Pool& pool,
                                                                       const models::Booking& hold,
                                                                       std::source_location where) {
  // Its owner's request, as the bearer guard admitted it.
  auto tx = co_await Transaction::Begin(pool, hold.UserID);
  if (!tx) co_return tx.Error();
  HoldCancellation result;
  if (auto locked = co_await LockFlight(pool, *tx->Connection(), hold.FlightID, false, where);
      !locked) {
    co_return locked.Error();
  }
  const std::string key = std::to_string(hold.ID);
  auto cancelled = co_await CancelIn(pool, *tx, kCancelHold, key, hold.UserID, where);
  if (cancelled) {
    result.cancelled = std::move(*cancelled);
  } else if (cancelled.Error().NamesNoRecord()) {
    auto expired =
        co_await ExpireOverdueHold(pool, *tx->Connection(), hold.FlightID, hold.ID, where);
    if (!expired) co_return expired.Error();
    result.expired = *expired;
  } else {
    co_return cancelled.Error();
  }
  if (failure::Expected<> committed = co_await tx->Commit(where); !committed)
    co_return committed.Error();
  co_return result;
}

}  // namespace store
