#include "store/booking/cancellation.hpp"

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
// first and then finds it cancelled.
constexpr std::string_view kCancel =
    "UPDATE \"bookings\" SET \"status\" = 'cancelled', \"updated_at\" = $1 "
    "WHERE \"id\" = $2 AND \"user_id\" = $3 AND \"deleted_at\" IS NULL "
    "AND \"status\" <> 'cancelled' RETURNING *";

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

}  // namespace

boost::asio::awaitable<failure::Expected<models::Booking>> CancelBooking(
    Pool& pool, std::string_view key, std::uint64_t caller, std::source_location where) {
  // No stored booking has such a key or owner.
  if (!IsKeyText(key) || !FitsBigint(caller)) co_return NotFoundError();
  auto tx = co_await Transaction::Begin(pool, caller);
  if (!tx) co_return tx.Error();

  const wallclock::Timestamp now = wallclock::Timestamp::Now();
  const BoundList cancelParams{BindValue(now), BindValue(std::string(key)), BindValue(caller)};
  const Outcome cancelled =
      co_await Run(pool, kCancel, cancelParams, RunMode::ExpectRow, tx->Connection(), where);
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
      co_await Run(pool, kGiveBack, giveBackParams, RunMode::Plain, tx->Connection(), where);
  if (!givenBack.done) co_return givenBack.done.Error();
  if (failure::Expected<> committed = co_await tx->Commit(where); !committed)
    co_return committed.Error();
  co_return booking;
}

}  // namespace store
