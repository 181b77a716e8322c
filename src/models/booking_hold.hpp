#pragma once

#include <array>

#include "models/record.hpp"

namespace models {

// What a held booking owes and until when: one row per booking made as a
// hold, from the hold until it is confirmed or cancelled, when the row goes.
// An expired hold keeps its row, stamped with the time it expired, so that
// the booking still shows its terms. The bookings table keeps its columns.
struct BookingHold {
  std::uint64_t BookingID = 0;
  std::uint64_t UserID = 0;
  std::uint64_t FlightID = 0;
  Timestamp ExpiresAt;
  double AmountDue = 0;         // the flight's price when the seat was held
  NullableTimestamp ExpiredAt;  // set once the seat went back to the flight
};

template <>
struct RecordTraits<BookingHold> {
  static constexpr std::string_view kName = "BookingHold";
  static constexpr std::string_view kTable = "booking_holds";
  static constexpr auto kFields = std::make_tuple(
      Field<BookingHold, std::uint64_t>{"BookingID", "booking_id", "booking_id",
                                        R"(bigint REFERENCES "bookings" ("id"))",
                                        &BookingHold::BookingID, kPrimaryKey},
      Field<BookingHold, std::uint64_t>{"UserID", "user_id", "user_id", "bigint",
                                        &BookingHold::UserID},
      Field<BookingHold, std::uint64_t>{"FlightID", "flight_id", "flight_id", "bigint",
                                        &BookingHold::FlightID},
      Field<BookingHold, Timestamp>{"ExpiresAt", "expires_at", "expires_at", "timestamptz",
                                    &BookingHold::ExpiresAt},
      Field<BookingHold, double>{"AmountDue", "amount_due", "amount_due", "numeric",
                                 &BookingHold::AmountDue},
      Field<BookingHold, NullableTimestamp>{"ExpiredAt", "expired_at", "expired_at", "timestamptz",
                                            &BookingHold::ExpiredAt});
  // Only the holds still open are ever looked for: the sweep's oldest first,
  // a flight's overdue ones, a user's unexpired ones. Expired rows stay out
  // of every index, so they cost the sweep nothing however many pile up.
  static constexpr std::array kIndexes{
      IndexSpec{"idx_booking_holds_open_expiry", R"(("expires_at") WHERE "expired_at" IS NULL)"},
      IndexSpec{"idx_booking_holds_open_flight",
                R"(("flight_id", "expires_at") WHERE "expired_at" IS NULL)"},
      IndexSpec{"idx_booking_holds_open_user",
                R"(("user_id", "expires_at") WHERE "expired_at" IS NULL)"}};
};

}  // namespace models
