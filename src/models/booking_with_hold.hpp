#pragma once

#include <string_view>
#include <tuple>

#include "models/booking.hpp"
#include "models/record.hpp"

namespace models {

inline constexpr std::string_view kHeld = "held";
inline constexpr std::string_view kExpired = "expired";

// A booking as it is answered: its own columns and, while held or once
// expired, the terms of its hold. Read from a view the migration makes
// (kView), which gives a hold past its time the status "expired" whether or
// not the sweep has come by yet: the database's clock decides, for every
// instance alike.
struct BookingWithHold : Booking {
  NullableTimestamp ExpiresAt;
  double AmountDue = 0;

  bool ShowsHold() const { return Status == kHeld || Status == kExpired; }
};

template <>
struct RecordTraits<BookingWithHold> {
  static constexpr std::string_view kName = "Booking";
  static constexpr std::string_view kTable = "bookings_with_holds";
  static constexpr std::string_view kView =
      R"(SELECT b."id", b."created_at", b."updated_at", b."deleted_at", b."user_id", )"
      R"(b."flight_id", CASE WHEN b."status" = 'held' AND h."expires_at" <= now() )"
      R"(THEN 'expired' ELSE b."status" END AS "status", h."expires_at", h."amount_due" )"
      R"(FROM "bookings" b LEFT JOIN "booking_holds" h ON h."booking_id" = b."id")";
  static constexpr auto kFields = std::tuple_cat(
      RecordTraits<Booking>::kFields,
      std::make_tuple(
          Field<BookingWithHold, NullableTimestamp>{"ExpiresAt", "expires_at", "expires_at",
                                                    "timestamptz", &BookingWithHold::ExpiresAt,
                                                    kServerOwned},
          Field<BookingWithHold, double>{"AmountDue", "amount_due", "amount_due", "numeric",
                                         &BookingWithHold::AmountDue, kServerOwned}));
  // A confirmed or cancelled booking is answered as one without a hold ever was.
  static bool Shows(const BookingWithHold& booking, std::string_view key) {
    return booking.ShowsHold() || (key != "expires_at" && key != "amount_due");
  }
};

}  // namespace models
