#include "store/booking/hold_expiry.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "store/not_found.hpp"
#include "store/rows.hpp"
#include "store/run.hpp"
#include "store/transaction.hpp"

namespace store {
namespace {

constexpr std::string_view kLockFlight =
    "SELECT \"id\" FROM \"flights\" WHERE \"id\" = $1 FOR NO KEY UPDATE";
constexpr std::string_view kLockLiveFlight =
    "SELECT \"id\" FROM \"flights\" WHERE \"id\" = $1 AND \"deleted_at\" IS NULL "
    "FOR NO KEY UPDATE";

// $1 the time of the expiry, then the parameters of `which`. The bookings'
// rows are locked in key order; a booking confirmed or cancelled meanwhile
// is no longer "held" once its row is ours, and is passed over. The hold
// rows change only under their booking's row lock, so they are not waited on.
std::string ExpireStatement(std::string_view which, std::string_view lock) {
  return fmt::format(
      "WITH due AS (SELECT b.\"id\" FROM \"booking_holds\" h JOIN \"bookings\" b "
      "ON b.\"id\" = h.\"booking_id\" WHERE {} AND h.\"expired_at\" IS NULL "
      "AND h.\"expires_at\" <= clock_timestamp() AND b.\"status\" = 'held' "
      "ORDER BY b.\"id\" {}), "
      "expired AS (UPDATE \"bookings\" SET \"status\" = 'expired', \"updated_at\" = $1 "
      "FROM due WHERE \"bookings\".\"id\" = due.\"id\" RETURNING \"bookings\".\"id\"), "
      "marked AS (UPDATE \"booking_holds\" SET \"expired_at\" = $1 FROM expired "
      "WHERE \"booking_holds\".\"booking_id\" = expired.\"id\") "
      "SELECT \"id\" FROM expired",
      which, lock);
}

// $2 the flight.
const std::string& ExpireOfFlight() {
  static const std::string sql = ExpireStatement("h.\"flight_id\" = $2", "FOR NO KEY UPDATE OF b");
  return sql;
}

// $2 the flight, $3 the booking.
const std::string& ExpireOne() {
  static const std::string sql =
      ExpireStatement("h.\"flight_id\" = $2 AND h.\"booking_id\" = $3", "FOR NO KEY UPDATE OF b");
  return sql;
}

// $2 the locked flights (a bigint[] text), $3 the most to expire.
const std::string& ExpireSwept() {
  static const std::string sql = ExpireStatement("h.\"flight_id\" = ANY($2::bigint[])",
                                                 "LIMIT $3 FOR NO KEY UPDATE OF b SKIP LOCKED");
  return sql;
}

// $1 the batch's size. The flights of the holds longest overdue, whose rows
// this transaction locks, in key order, passing over those held elsewhere.
constexpr std::string_view kLockSweptFlights =
    "SELECT \"id\" FROM \"flights\" WHERE \"id\" IN (SELECT \"flight_id\" FROM "
    "\"booking_holds\" WHERE \"expired_at\" IS NULL AND \"expires_at\" <= now() "
    "ORDER BY \"expires_at\" LIMIT $1) ORDER BY \"id\" FOR NO KEY UPDATE SKIP LOCKED";

// $1 the time, $2 the expired bookings (a bigint[] text). A statement of its
// own after the expiry, so that it reads every payment that committed before
// the bookings' rows were locked: none can commit on them after.
constexpr std::string_view kGiveBackExpired =
    "WITH freed AS (SELECT \"flight_id\", count(*) AS n FROM \"bookings\" "
    "WHERE \"id\" = ANY($2::bigint[]) GROUP BY \"flight_id\"), "
    "seats AS (UPDATE \"flights\" SET \"seats_available\" = "
    "least(\"seats_available\", 9223372036854775807 - freed.n) + freed.n, \"updated_at\" = $1 "
    "FROM freed WHERE \"flights\".\"id\" = freed.\"flight_id\") "
    "INSERT INTO \"transactions\" "
    "(\"created_at\", \"updated_at\", \"booking_id\", \"amount\", \"status\", \"payment_mode\") "
    "SELECT $1, $1, \"booking_id\", \"amount\", 'refunded', \"payment_mode\" "
    "FROM \"transactions\" WHERE \"booking_id\" = ANY($2::bigint[]) AND \"status\" = 'paid' "
    "AND \"deleted_at\" IS NULL ORDER BY \"id\"";

// The first column of every row, as a bigint[] literal: "{1,2,3}".
std::string KeyArray(const PGresult* result) {
  std::string keys = "{";
  for (int row = 0; row < PQntuples(result); ++row) {
    if (row > 0) keys += ',';
    keys += PQgetvalue(result, row, 0);
  }
  keys += '}';
  return keys;
}

// Runs the expiry `sql` with `params` after $1, the time, then gives back
// what the expired holds held.
boost::asio::awaitable<failure::Expected<std::int64_t>> Expire(Pool& pool, Connection& tx,
                                                               std::string_view sql,
                                                               BoundList params,
                                                               std::source_location where) {
  const wallclock::Timestamp now = wallclock::Timestamp::Now();
  params.insert(params.begin(), BindValue(now));
  const Outcome expired = co_await Run(pool, sql, params, RunMode::Plain, &tx, where);
  if (!expired.done) co_return expired.done.Error();
  const int count = PQntuples(expired.result.get());
  if (count == 0) co_return 0;
  const BoundList giveBack{BindValue(now), BindValue(KeyArray(expired.result.get()))};
  const Outcome givenBack =
      co_await Run(pool, kGiveBackExpired, giveBack, RunMode::Plain, &tx, where);
  if (!givenBack.done) co_return givenBack.done.Error();
  co_return count;
}

}  // namespace

boost::asio::awaitable<failure::Expected<>> LockFlight(Pool& pool, Connection& tx,
                                                       std::uint64_t flightId, bool live,
                                                       std::source_location where) {
  if (!FitsBigint(flightId)) co_return NotFoundError();
  const BoundList params{BindValue(flightId)};
  const Outcome locked =
      co_await Run(pool, live ? kLockLiveFlight : kLockFlight, params, RunMode::Plain, &tx, where);
  if (!locked.done) co_return locked.done;
  if (PQntuples(locked.result.get()) == 0) co_return NotFoundError();
  co_return failure::Expected<>();
}

boost::asio::awaitable<failure::Expected<std::int64_t>> ExpireOverdueOfFlight(
    Pool& pool, Connection& tx, std::uint64_t flightId, std::source_location where) {
  BoundList params{BindValue(flightId)};
  co_return co_await Expire(pool, tx, ExpireOfFlight(), std::move(params), where);
}

boost::asio::awaitable<failure::Expected<std::int64_t>> ExpireOverdueHold(
    Pool& pool, Connection& tx, std::uint64_t flightId, std::uint64_t bookingId,
    std::source_location where) {
  BoundList params{BindValue(flightId), BindValue(bookingId)};
  co_return co_await Expire(pool, tx, ExpireOne(), std::move(params), where);
}

boost::asio::awaitable<failure::Expected<std::int64_t>> SweepBatch(Pool& pool, std::int64_t batch,
                                                                   std::source_location where) {
  auto tx = co_await Transaction::Begin(pool);
  if (!tx) co_return tx.Error();
  const BoundList size{BindValue(batch)};
  const Outcome flights =
      co_await Run(pool, kLockSweptFlights, size, RunMode::Plain, tx->Connection(), where);
  if (!flights.done) co_return flights.done.Error();
  if (PQntuples(flights.result.get()) == 0) co_return 0;
  BoundList swept{BindValue(KeyArray(flights.result.get())), BindValue(batch)};
  const failure::Expected<std::int64_t> expired =
      co_await Expire(pool, *tx->Connection(), ExpireSwept(), std::move(swept), where);
  if (!expired) co_return expired;
  if (failure::Expected<> committed = co_await tx->Commit(where); !committed)
    co_return committed.Error();
  co_return *expired;
}

}  // namespace store
