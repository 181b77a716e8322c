/*
 * Takes one seat of a flight and stores its booking in a single SQL statement, so that neither
 * takes effect without the other. BookSeat stamps the booking, binds the flight's values ahead of
 * the booking's columns and runs the statement. The key of the inserted row then goes back into
 * the caller's booking.
 */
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
  const std::string flights = sql::Quote(LayoutOf<models::Flight>().table);
  const TableLayout& bookings = LayoutOf<models::Booking>();
  // The insert selects from the updated row, so no update means no booking: one seat left becomes
  // 0, and the next call matches nothing.
  return fmt::format(
      "WITH seat AS (UPDATE {0} SET \"seats_available\" = {0}.\"seats_available\" - 1, "
      "\"updated_at\" = $1 WHERE {0}.\"id\" = $2 AND {0}.\"deleted_at\" IS NULL AND "
      "{0}.\"seats_available\" > 0 RETURNING {0}.\"id\") "
      "INSERT INTO {1} ({2}) SELECT {3} FROM seat RETURNING \"id\"",
      flights, sql::Quote(bookings.table), sql::WrittenColumnList(bookings),
      sql::TypedPlaceholders(bookings, 3));
}

}  // namespace

boost::asio::awaitable<Expected<>> BookSeat(WriteTarget target, models::Booking& booking,
                                            std::source_location where) {
  static const std::string statement = BookSeatStatement();
  if (!FitsBigint(booking.FlightID)) co_return NotFoundError();  // no key is that large
  const wallclock::Timestamp now = wallclock::Timestamp::Now();
  booking.CreatedAt = now;
  booking.UpdatedAt = now;
  BoundList params{BindValue(now), BindValue(booking.FlightID)};
  for (Bound& bound : BindWritten(booking)) params.push_back(std::move(bound));

  const Outcome outcome =
      co_await Run(target.Pool(), statement, params, target.Mode(), target.Connection(), where);
  if (!outcome.done) co_return outcome.done;
  // A missing, a deleted and a full flight all end here alike.
  if (outcome.rows == 0) co_return NotFoundError();
  ReadValue(PQgetvalue(outcome.result.get(), 0, 0), booking.ID);
  co_return Expected<>();
}

}  // namespace store
