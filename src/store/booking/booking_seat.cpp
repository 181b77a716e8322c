/*
 * Books a seat with one statement: a CTE takes the seat and yields the flight's id, and the insert
 * selects from that CTE, so no matching flight means no booking row. BookSeat binds the values in
 * the order the placeholders are numbered.
 */
#include "store/booking/booking_seat.hpp"

#include <fmt/format.h>

#include "models/flight.hpp"
#include "store/not_found.hpp"
#include "store/rows.hpp"
#include "store/run.hpp"
#include "store/table.hpp"

namespace store {
namespace {

// $1 is the flight's new update time, $2 its key; the booking's columns follow.
InsertStatement BookSeatStatement() {
  const std::string flights = sql::Quote(LayoutOf<models::Flight>().table);
  const TableLayout& bookings = LayoutOf<models::Booking>();
  const std::string seat = fmt::format(
      "seat AS (UPDATE {0} SET \"seats_available\" = {0}.\"seats_available\" - 1, "
      "\"updated_at\" = $1 WHERE {0}.\"id\" = $2 AND {0}.\"deleted_at\" IS NULL AND "
      "{0}.\"seats_available\" > 0 RETURNING {0}.\"id\")",
      flights);
  // Numbering starts at 3 because the seat update uses $1 and $2.
  const std::string insert = fmt::format(
      "INSERT INTO {} ({}) SELECT {} FROM seat RETURNING \"id\"", sql::Quote(bookings.table),
      sql::WrittenColumnList(bookings), sql::TypedPlaceholders(bookings, 3));
  return InsertStatement(seat, insert, bookings.columns.size() + 1);
}

}  // namespace

boost::asio::awaitable<failure::Expected<>> BookSeat(WriteTarget target, models::Booking& booking,
                                                     std::source_location where) {
  static const InsertStatement statement = BookSeatStatement();
  if (!FitsBigint(booking.FlightID)) co_return NotFoundError();  // no key is that large
  // One clock reading serves the flight and the booking; the stamps must be set before BindWritten
  // reads the booking.
  const wallclock::Timestamp now = wallclock::Timestamp::Now();
  booking.CreatedAt = now;
  booking.UpdatedAt = now;
  BoundList params{BindValue(now), BindValue(booking.FlightID)};
  for (Bound& bound : BindWritten(booking)) params.push_back(std::move(bound));

  const failure::Expected<std::uint64_t> key =
      co_await RunInsert(target, statement, std::move(params), where);
  // On failure the booking keeps its new times, but its ID is left as it was.
  if (!key) co_return key.Error();
  booking.ID = *key;
  co_return failure::Expected<>();
}

}  // namespace store
