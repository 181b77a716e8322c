#include "store/booking/on_open_booking.hpp"

#include <fmt/format.h>

#include "models/booking.hpp"

namespace store::sql {

namespace {

// A hold before its time takes a record that does not settle it; a payment
// of one goes through PayHold, which may.
constexpr std::string_view kOpenOrHeld =
    "{0}.\"status\" NOT IN ('cancelled', 'expired') AND ({0}.\"status\" <> 'held' OR EXISTS "
    "(SELECT FROM \"booking_holds\" h WHERE h.\"booking_id\" = {0}.\"id\" AND "
    "h.\"expires_at\" > now()))";
constexpr std::string_view kOpenNotHeld = "{0}.\"status\" NOT IN ('cancelled', 'expired', 'held')";

}  // namespace

InsertStatement InsertOnOpenBooking(const TableLayout& layout, bool onHolds) {
  const std::size_t bookingParam = layout.columns.size();  // after every column but the key
  const std::string bookings = Quote(LayoutOf<models::Booking>().table);
  const std::string open =
      fmt::format(fmt::runtime(onHolds ? kOpenOrHeld : kOpenNotHeld), bookings);
  return InsertStatement(
      {},
      fmt::format("INSERT INTO {0} ({1}) SELECT {2} FROM {3} WHERE {3}.\"id\" = ${4} AND "
                  "{3}.\"deleted_at\" IS NULL AND {6} FOR UPDATE "
                  "RETURNING {0}.{5}",
                  Quote(layout.table), WrittenColumnList(layout), TypedPlaceholders(layout, 1),
                  bookings, bookingParam, Quote(KeyColumn(layout)), open),
      bookingParam);
}

}  // namespace store::sql
