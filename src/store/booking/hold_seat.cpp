/*
 * Takes seats on flights, either as a timed hold or as a booking that first reclaims seats from
 * overdue holds. HoldSeat locks the user's holds, then the flight, and takes the seat with a
 * single compound statement; BookSeatAfterExpiry locks the flight, expires and leaves the taking
 * to BookSeat. Both expire only after the flight's row is locked, as ExpireOverdueOfFlight
 * requires. Refusals such as a full flight are reported in SeatResult, and errors are kept for
 * real failures.
 */
#include "store/booking/hold_seat.hpp"

#include <fmt/format.h>

#include "models/booking_hold.hpp"
#include "models/flight.hpp"
#include "store/booking/booking_seat.hpp"
#include "store/booking/hold_expiry.hpp"
#include "store/booking/next_transaction.hpp"
#include "store/not_found.hpp"
#include "store/rows.hpp"
#include "store/run.hpp"
#include "store/table.hpp"

namespace store {
namespace {

// Holds of one user wait for each other here, so that two at once cannot
// both find room under the limit. The count comes in a statement of its own
// after it, which sees every hold committed before the lock was taken.
constexpr std::string_view kLockUserHolds =
    "SELECT pg_advisory_xact_lock(1752132719, hashint8($1::bigint))";
// A hold past its time stops counting even before anything has marked it expired, and a confirmed
// one is gone from the table. now() is fixed at the start of the transaction, so waiting for the
// lock does not move it.
constexpr std::string_view kCountOpenHolds =
    "SELECT count(*) FROM \"booking_holds\" WHERE \"user_id\" = $1 AND \"expired_at\" IS NULL "
    "AND \"expires_at\" > now()";

// The price as stored, so that the answer's amount due is the stored one.
constexpr std::string_view kLockPricedFlight =
    "SELECT \"price\", \"seats_available\" FROM \"flights\" WHERE \"id\" = $1 "
    "AND \"deleted_at\" IS NULL FOR NO KEY UPDATE";

// The flight is the outer row: a live flight gives one row, true or false, and a missing or
// deleted one gives no row at all.
constexpr std::string_view kOverdueOfFlight =
    "SELECT EXISTS (SELECT FROM \"booking_holds\" h WHERE h.\"flight_id\" = f.\"id\" "
    "AND h.\"expired_at\" IS NULL AND h.\"expires_at\" <= now()) FROM \"flights\" f "
    "WHERE f.\"id\" = $1 AND f.\"deleted_at\" IS NULL";

// $1 the flight's new update time, $2 its key, then the booking's columns,
// then the hold's expiry. The seat, the booking and its hold in one
// statement: all three or none.
InsertStatement HoldSeatStatement() {
  const std::string flights = sql::Quote(LayoutOf<models::Flight>().table);
  const TableLayout& bookings = LayoutOf<models::Booking>();
  // The booking's columns start at $3 and the expiry follows the last of them. The sum holds as
  // long as exactly one column of the layout is not written: with 9 columns, 8 are bound as $3 to
  // $10, and the expiry is 9 + 2 = $11.
  const std::size_t expiry = bookings.columns.size() + 2;
  // Each step selects from the one before. When the update finds no seat above zero, seat is
  // empty, so booking inserts nothing, the hold insert inserts nothing, and no key comes back;
  // HoldSeat reads that as NoSeat.
  const std::string with = fmt::format(
      "seat AS (UPDATE {0} SET \"seats_available\" = {0}.\"seats_available\" - 1, "
      "\"updated_at\" = $1 WHERE {0}.\"id\" = $2 AND {0}.\"deleted_at\" IS NULL AND "
      "{0}.\"seats_available\" > 0 RETURNING {0}.\"id\", {0}.\"price\"), "
      "booking AS (INSERT INTO {1} ({2}) SELECT {3} FROM seat RETURNING \"id\", \"user_id\", "
      "\"flight_id\")",
      flights, sql::Quote(bookings.table), sql::WrittenColumnList(bookings),
      sql::TypedPlaceholders(bookings, 3));
  const std::string insert = fmt::format(
      "INSERT INTO \"booking_holds\" (\"booking_id\", \"user_id\", \"flight_id\", "
      "\"expires_at\", \"amount_due\", \"expired_at\") SELECT booking.\"id\", "
      "booking.\"user_id\", booking.\"flight_id\", ${}::timestamptz, seat.\"price\", NULL "
      "FROM booking, seat RETURNING \"booking_id\" AS \"id\"",
      expiry);
  return InsertStatement(with, insert, expiry);
}

wallclock::Timestamp Plus(wallclock::Timestamp time, std::chrono::seconds length) {
  time.seconds += length.count();
  return time;
}

struct PricedFlight {
  double price = 0;
  std::int64_t seats = 0;
};

// An empty optional means no live flight, as distinct from an error. The row stays locked until
// the transaction ends, so no other transaction can change the price or the seat count read here
// before the seat is taken.
boost::asio::awaitable<failure::Expected<std::optional<PricedFlight>>> LockPricedFlight(
    Pool& pool, Connection& tx, std::uint64_t flightId, std::source_location where) {
  if (!FitsBigint(flightId)) co_return std::nullopt;  // no key is that large
  const BoundList params{BindValue(flightId)};
  const Outcome locked = co_await Run(pool, kLockPricedFlight, params, RunMode::Plain, &tx, where);
  if (!locked.done) co_return locked.done.Error();
  const PGresult* row = locked.result.get();
  if (PQntuples(row) == 0) co_return std::nullopt;
  PricedFlight flight;
  if (!ReadValue(ColumnText(PQgetvalue(row, 0, 0)), flight.price) ||
      !ReadValue(ColumnText(PQgetvalue(row, 0, 1)), flight.seats)) {
    co_return failure::Fault(
        fmt::format("flight {} holds a price or seat count no flight can", flightId));
  }
  co_return flight;
}

// Whether user `userId` may hold one more seat, with their holds locked
// until the transaction ends.
boost::asio::awaitable<failure::Expected<bool>> RoomForHold(Pool& pool, Connection& tx,
                                                            std::uint64_t userId,
                                                            std::size_t perUser,
                                                            std::source_location where) {
  const BoundList user{BindValue(userId)};
  const Outcome locked = co_await Run(pool, kLockUserHolds, user, RunMode::Plain, &tx, where);
  if (!locked.done) co_return locked.done.Error();
  const Outcome counted = co_await Run(pool, kCountOpenHolds, user, RunMode::Plain, &tx, where);
  if (!counted.done) co_return counted.done.Error();
  std::uint64_t open = 0;
  ReadValue(ColumnText(PQgetvalue(counted.result.get(), 0, 0)), open);
  // With perUser 3 and 2 open holds, the first of two simultaneous requests passes; the second
  // waits for the lock, counts 3 once the first has committed, and is refused. A perUser of 0
  // refuses every hold.
  co_return open < perUser;
}

}  // namespace

boost::asio::awaitable<failure::Expected<SeatResult>> HoldSeat(WriteTarget target,
                                                               models::BookingWithHold& hold,
                                                               HoldTerms terms,
                                                               std::source_location where) {
  static const InsertStatement statement = HoldSeatStatement();
  // The outcome starts as Taken, so the closure assigns it only when it refuses.
  SeatResult result;
  const auto write = [&](WriteTarget tx) -> boost::asio::awaitable<failure::Expected<>> {
    Pool& pool = tx.Pool();
    Connection& connection = *tx.Connection();
    // The limit is checked before the flight is locked, so a user who has reached it does not hold
    // up others booking that flight.
    auto room = co_await RoomForHold(pool, connection, hold.UserID, terms.perUser, where);
    if (!room) co_return room.Error();
    if (!*room) {
      result.outcome = SeatOutcome::TooManyHolds;
      co_return failure::Expected<>();
    }
    auto flight = co_await LockPricedFlight(pool, connection, hold.FlightID, where);
    if (!flight) co_return flight.Error();
    if (!*flight) {
      result.outcome = SeatOutcome::NoFlight;
      co_return failure::Expected<>();
    }
    // The expiry adds the freed seats to the flight's row in this same transaction, so the
    // statement below sees them: from 0 seats, two overdue holds make 2, and this hold leaves 1.
    // The local seat count is not read again, because the statement checks the row itself.
    if ((*flight)->seats <= 0) {
      auto expired = co_await ExpireOverdueOfFlight(pool, connection, hold.FlightID, where);
      if (!expired) co_return expired.Error();
      result.expired = *expired;
    }
    // Taken after the waits for locks, so that they do not shorten the hold: with a length of 900
    // seconds, one created at 12:00:00 expires at 12:15:00.
    const wallclock::Timestamp now = wallclock::Timestamp::Now();
    hold.CreatedAt = now;
    hold.UpdatedAt = now;
    hold.ExpiresAt = {Plus(now, terms.length), true};
    hold.AmountDue = (*flight)->price;
    // The order must match the placeholders of HoldSeatStatement: update time, flight key, the
    // booking's columns, expiry.
    BoundList params{BindValue(now), BindValue(hold.FlightID)};
    // The cast to Booking binds only the booking's own columns; the hold's fields have no
    // placeholder among them.
    for (Bound& bound : BindWritten(static_cast<const models::Booking&>(hold))) {
      params.push_back(std::move(bound));
    }
    params.push_back(BindValue(hold.ExpiresAt.time));
    const failure::Expected<std::uint64_t> key =
        co_await RunInsert(tx, statement, std::move(params), where);
    if (!key) {
      // The flight is locked and known to be live, so a missing key can only mean that no seat was
      // left. Ending in success rather than an error lets the holds expired above stay expired.
      if (!key.Error().Is(failure::Kind::NotFound)) co_return key.Error();
      result.outcome = SeatOutcome::NoSeat;
      co_return failure::Expected<>();
    }
    hold.ID = *key;
    co_return failure::Expected<>();
  };
  if (failure::Expected<> done = co_await InTransaction(target, write); !done)
    co_return done.Error();
  co_return result;
}

boost::asio::awaitable<failure::Expected<bool>> HasOverdueHolds(Pool& pool, std::uint64_t flightId,
                                                                std::source_location where) {
  if (!FitsBigint(flightId)) co_return NotFoundError();
  const BoundList params{BindValue(flightId)};
  // Runs outside a transaction and locks nothing, so the answer may be out of date at once;
  // BookSeatAfterExpiry looks again under the flight's lock.
  const Outcome found =
      co_await Run(pool, kOverdueOfFlight, params, RunMode::ExpectRow, nullptr, where);
  if (!found.done) co_return found.done.Error();
  co_return PQgetvalue(found.result.get(), 0, 0)[0] == 't';
}

boost::asio::awaitable<failure::Expected<SeatResult>> BookSeatAfterExpiry(
    WriteTarget target, models::Booking& booking, std::source_location where) {
  SeatResult result;
  const auto write = [&](WriteTarget tx) -> boost::asio::awaitable<failure::Expected<>> {
    Pool& pool = tx.Pool();
    Connection& connection = *tx.Connection();
    if (auto locked = co_await LockFlight(pool, connection, booking.FlightID, true, where);
        !locked) {
      if (!locked.Error().Is(failure::Kind::NotFound)) co_return locked;
      result.outcome = SeatOutcome::NoFlight;
      co_return failure::Expected<>();
    }
    // Runs whatever the seat count is now, unlike in HoldSeat. Finding 0 overdue holds is no
    // failure, since another transaction may have expired them first.
    auto expired = co_await ExpireOverdueOfFlight(pool, connection, booking.FlightID, where);
    if (!expired) co_return expired.Error();
    result.expired = *expired;
    // Uses the same transaction, so it sees the seats just given back. NotFound becomes NoSeat, as
    // the lock has already shown the flight to be live, and the write still succeeds so that the
    // expiries are kept.
    if (auto booked = co_await BookSeat(tx, booking, where); !booked) {
      if (!booked.Error().Is(failure::Kind::NotFound)) co_return booked;
      result.outcome = SeatOutcome::NoSeat;
    }
    co_return failure::Expected<>();
  };
  if (failure::Expected<> done = co_await InNextTransaction(target, write); !done)
    co_return done.Error();
  co_return result;
}

}  // namespace store
