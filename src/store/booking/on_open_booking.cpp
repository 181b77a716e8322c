#include "store/booking/on_open_booking.hpp"

#include <fmt/format.h>

#include "models/booking.hpp"

namespace store::sql {

InsertStatement InsertOnOpenBooking(const TableLayout& layout) {
  const std::size_t bookingParam = layout.columns.size();  // after every column but the key
  const std::string bookings = Quote(LayoutOf<models::Booking>().table);
  return InsertStatement(
      {},
      fmt::format("INSERT INTO {0} ({1}) SELECT {2} FROM {3} WHERE {3}.\"id\" = ${4} AND "
                  "{3}.\"deleted_at\" IS NULL AND {3}.\"status\" <> 'cancelled' FOR UPDATE "
                  "RETURNING {0}.{5}",
                  Quote(layout.table), WrittenColumnList(layout), TypedPlaceholders(layout, 1),
                  bookings, bookingParam, Quote(KeyColumn(layout))),
      bookingParam);
}

}  // namespace store::sql
