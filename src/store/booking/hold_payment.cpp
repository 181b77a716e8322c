/*
 * Takes a payment for a held booking and settles the hold in the same transaction. PayHold runs
 * three statements in a fixed order: a row lock that also checks the hold, a conditional
 * confirmation, then the insert of the payment. The confirmation comes before the insert, so the
 * new amount reaches it as a parameter and is not counted twice. The closure returns only success
 * or failure; the outcome travels in a captured variable.
 */
#include "store/booking/hold_payment.hpp"

#include "store/booking/next_transaction.hpp"
#include "store/rows.hpp"
#include "store/run.hpp"
#include "store/store.hpp"

namespace store {
namespace {

// $1 the booking. Waits for a payment, cancellation or expiry of the same
// booking; once the row is ours its status is the latest.
constexpr std::string_view kLockHold =
    "SELECT b.\"id\" FROM \"bookings\" b JOIN \"booking_holds\" h ON h.\"booking_id\" = b.\"id\" "
    "WHERE b.\"id\" = $1 AND b.\"deleted_at\" IS NULL AND b.\"status\" = 'held' "
    "AND h.\"expires_at\" > now() FOR NO KEY UPDATE OF b";

// $1 the time, $2 the booking, $3 the payment's amount. After kLockHold, in
// a statement of its own: it sums every payment committed before the lock.
constexpr std::string_view kConfirmIfPaid =
    "WITH confirmed AS (UPDATE \"bookings\" SET \"status\" = 'confirmed', \"updated_at\" = $1 "
    "FROM \"booking_holds\" h WHERE \"bookings\".\"id\" = $2 AND h.\"booking_id\" = $2 AND "
    "(h.\"amount_due\" <= 0 OR coalesce((SELECT sum(t.\"amount\") FROM \"transactions\" t "
    "WHERE t.\"booking_id\" = $2 AND t.\"status\" = 'paid' AND t.\"deleted_at\" IS NULL), 0) "
    "+ $3::decimal >= h.\"amount_due\") RETURNING \"bookings\".\"id\"), "
    "released AS (DELETE FROM \"booking_holds\" WHERE \"booking_id\" IN "
    "(SELECT \"id\" FROM confirmed)) SELECT count(*) FROM confirmed";

}  // namespace

boost::asio::awaitable<failure::Expected<HoldPayment>> PayHold(WriteTarget target,
                                                               models::Transaction& payment,
                                                               std::source_location where) {
  HoldPayment result = HoldPayment::NotHeld;
  const auto write = [&](WriteTarget tx) -> boost::asio::awaitable<failure::Expected<>> {
    Pool& pool = tx.Pool();
    Connection* connection = tx.Connection();
    const BoundList booking{BindValue(payment.BookingID)};
    const Outcome locked =
        co_await Run(pool, kLockHold, booking, RunMode::Plain, connection, where);
    if (!locked.done) co_return locked.done;
    // No row means the booking is not held, is deleted or is past its time: the write ends in
    // success with nothing stored, and result keeps its initial NotHeld.
    if (PQntuples(locked.result.get()) == 0) co_return failure::Expected<>();

    const wallclock::Timestamp now = wallclock::Timestamp::Now();
    payment.CreatedAt = now;
    payment.UpdatedAt = now;
    // With 100 due and 60 already paid, a payment of 40 confirms, since 60 + 40 >= 100, while one
    // of 30 makes 90 and leaves the booking held.
    const BoundList confirm{BindValue(now), BindValue(payment.BookingID),
                            BindValue(payment.Amount)};
    const Outcome confirmed =
        co_await Run(pool, kConfirmIfPaid, confirm, RunMode::Plain, connection, where);
    if (!confirmed.done) co_return confirmed.done;
    // The count comes back as text, and a count above zero never starts with the digit 0, so one
    // character decides.
    const bool paidInFull = PQgetvalue(confirmed.result.get(), 0, 0)[0] != '0';

    const failure::Expected<std::uint64_t> key = co_await RunInsert(
        tx, Statements<models::Transaction>::Get().insert, BindWritten(payment), where);
    if (!key) co_return key.Error();
    payment.ID = *key;
    result = paidInFull ? HoldPayment::Confirmed : HoldPayment::Recorded;
    co_return failure::Expected<>();
  };
  // A key beyond bigint matches no booking, so no transaction is opened for it.
  if (!FitsBigint(payment.BookingID)) co_return HoldPayment::NotHeld;
  if (failure::Expected<> done = co_await InNextTransaction(target, write); !done)
    co_return done.Error();
  co_return result;
}

}  // namespace store
