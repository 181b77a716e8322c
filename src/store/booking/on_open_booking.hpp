#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <source_location>
#include <string>

#include "models/record.hpp"
#include "models/transaction.hpp"
#include "store/not_found.hpp"
#include "store/rows.hpp"
#include "store/table.hpp"
#include "store/write_target.hpp"

namespace store {
namespace sql {

// Inserts a record of `layout` that names a booking, as Insert does, only
// while that booking is live, neither cancelled nor expired and, `onHolds`
// or not, held before its time; the booking's key is the last parameter.
// The booking's row stays locked FOR UPDATE until the insert commits, so a
// cancellation or an expiry waits for it and then refunds what it wrote, and
// the event the commit appends takes the booking's next version under a lock
// already held: two share locks upgraded at the commit would deadlock.
InsertStatement InsertOnOpenBooking(const TableLayout& layout, bool onHolds);

}  // namespace sql

// Whether a record is stored against a hold before its time as against any
// open booking: a passenger is; a payment of a hold goes through PayHold.
template <class Record>
inline constexpr bool kRecordedOnHolds = true;
template <>
inline constexpr bool kRecordedOnHolds<models::Transaction> = false;

// Stores a record recorded against a booking (a passenger, a payment),
// stamped and given its key as Create does. Gives "record not found" when
// the booking is missing, deleted, cancelled or expired, or a hold past its
// time (or, for a payment, a hold at all); the caller looks the booking up
// to tell which.
template <models::StoredRecord Record>
boost::asio::awaitable<failure::Expected<>> CreateOnOpenBooking(
    WriteTarget target, Record& record,
    std::source_location where = std::source_location::current()) {
  static const InsertStatement statement =
      sql::InsertOnOpenBooking(LayoutOf<Record>(), kRecordedOnHolds<Record>);
  if (!FitsBigint(record.BookingID)) co_return NotFoundError();  // no key is that large
  const wallclock::Timestamp now = wallclock::Timestamp::Now();
  record.CreatedAt = now;
  record.UpdatedAt = now;
  BoundList params = BindWritten(record);
  params.push_back(BindValue(record.BookingID));
  const failure::Expected<std::uint64_t> key =
      co_await RunInsert(target, statement, std::move(params), where);
  if (!key) co_return key.Error();
  record.ID = *key;
  co_return failure::Expected<>();
}

}  // namespace store
