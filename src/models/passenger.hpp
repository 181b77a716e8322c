/*
 * Declares a passenger, tied to a booking by id, and the field table that maps it to columns and
 * JSON.
 */
#pragma once

#include "models/record.hpp"

namespace models {

struct Passenger : BaseRecord {
  std::uint64_t BookingID = 0;
  std::string Name;
  std::int64_t Age = 0;
  std::string Gender;
};

template <>
struct RecordTraits<Passenger> {
  static constexpr std::string_view kName = "Passenger";
  static constexpr std::string_view kTable = "passengers";
  // One column is enough to find a booking's passengers, so the kIndexed flag on booking_id serves
  // and no kIndexes list is declared.
  static constexpr auto kFields = std::tuple_cat(
      kBaseFields,
      std::make_tuple(
          Field<Passenger, std::uint64_t>{"BookingID", "booking_id", "booking_id", "bigint",
                                          &Passenger::BookingID, kIndexed},
          Field<Passenger, std::string>{"Name", "name", "name", "text", &Passenger::Name},
          Field<Passenger, std::int64_t>{"Age", "age", "age", "bigint", &Passenger::Age},
          Field<Passenger, std::string>{"Gender", "gender", "gender", "text", &Passenger::Gender}));
};

}  // namespace models
