#include "store/booking_seat.hpp"

#include <fmt/format.h>

#include "models/flight.hpp"
#include "store/rows.hpp"
#include "store/run.hpp"
#include "store/table.hpp"

namespace store {
namespace {

// $1 is the flight's new update time, $2 its key; the booking's columns follow.
std::string BookSeatStatement() {
  const TableLayout& flights = LayoutOf<models::Flight>();
  const TableLayout& bookings = LayoutOf<models::Booking>();
  std::string columns;
  std::string values;
  std::size_t next = 3;
  for (const ColumnLayout& column : bookings.columns) {
    if (column.Has(models::kPrimaryKey)) continue;
    if (!columns.empty()) {
      columns += ",";
      values += ",";
    }
    columns += sql::Quote(column.name);
    // INSERT ... SELECT gives its parameters no column types of their own.
    values += fmt::format("${}::{}", next++, column.sqlType);
  }
  const std::string table = sql::Quote(flights.table);
  return fmt::format(
      "WITH seat AS (UPDATE {0} SET \"seats_available\" = {0}.\"seats_available\" - 1, "
      "\"updated_at\" = $1 WHERE {0}.\"id\" = $2 AND {0}.\"deleted_at\" IS NULL AND "
      "{0}.\"seats_available\" > 0 RETURNING {0}.\"id\") "
      "INSERT INTO {1} ({2}) SELECT {3} FROM seat RETURNING \"id\"",
      table, sql::Quote(bookings.table), columns, values);
}

}  // namespace

boost::asio::awaitable<Expected<>> BookSeat(Pool& pool, models::Booking& booking,
                                            std::source_location where) {
  static const std::string statement = BookSeatStatement();
  if (!FitsBigint(booking.FlightID)) co_return NotFoundError();  // no key is that large
  const wallclock::Timestamp now = wallclock::Timestamp::Now();
  booking.CreatedAt = now;
  booking.UpdatedAt = now;
  BoundList params{BindValue(now), BindValue(booking.FlightID)};
  for (Bound& bound : BindWritten(booking)) params.push_back(std::move(bound));

  const Outcome outcome = co_await Run(pool, statement, params, RunMode::Write, nullptr, where);
  if (!outcome.done) co_return outcome.done;
  if (outcome.rows == 0) co_return NotFoundError();
  ReadValue(PQgetvalue(outcome.result.get(), 0, 0), booking.ID);
  co_return Expected<>();
}

}  // namespace store
