/*
 * Declares a booking and the field table that maps it to its columns and JSON keys.
 */
#pragma once

#include <array>

#include "models/record.hpp"

namespace models {

// Both ids are plain numbers: the field table gives their column type but declares no reference to
// another table.
struct Booking : BaseRecord {
  std::uint64_t UserID = 0;
  std::uint64_t FlightID = 0;
  std::string Status;
};

template <>
struct RecordTraits<Booking> {
  static constexpr std::string_view kName = "Booking";
  static constexpr std::string_view kTable = "bookings";
  // The base fields come first, so JSON objects open with ID and the three timestamps, followed by
  // user_id.
  static constexpr auto kFields = std::tuple_cat(
      kBaseFields,
      std::make_tuple(
          Field<Booking, std::uint64_t>{"UserID", "user_id", "user_id", "bigint", &Booking::UserID},
          Field<Booking, std::uint64_t>{"FlightID", "flight_id", "flight_id", "bigint",
                                        &Booking::FlightID},
          Field<Booking, std::string>{"Status", "status", "status", "text", &Booking::Status}));
  // Every listing of bookings is the caller's, by key.
  static constexpr std::array kIndexes{
      IndexSpec{"idx_bookings_user_id_id", R"(("user_id", "id") WHERE "deleted_at" IS NULL)"}};
};

}  // namespace models
