#pragma once

#include <array>

#include "models/record.hpp"

namespace models {

struct Flight : BaseRecord {
  std::string Airline;
  std::string From;
  std::string To;
  std::string Departure;  // free text, not a time
  std::string Arrival;    // free text, not a time
  double Price = 0;
  std::int64_t SeatsAvailable = 0;
};

template <>
struct RecordTraits<Flight> {
  static constexpr std::string_view kName = "Flight";
  static constexpr std::string_view kTable = "flights";
  static constexpr auto kFields = std::tuple_cat(
      kBaseFields,
      std::make_tuple(
          Field<Flight, std::string>{"Airline", "airline", "airline", "text", &Flight::Airline},
          Field<Flight, std::string>{"From", "from", "from", "text", &Flight::From},
          Field<Flight, std::string>{"To", "to", "to", "text", &Flight::To},
          Field<Flight, std::string>{"Departure", "departure", "departure", "text",
                                     &Flight::Departure},
          Field<Flight, std::string>{"Arrival", "arrival", "arrival", "text", &Flight::Arrival},
          Field<Flight, double>{"Price", "price", "price", "decimal", &Flight::Price},
          Field<Flight, std::int64_t>{"SeatsAvailable", "seats_available", "seats_available",
                                      "bigint", &Flight::SeatsAvailable}));
  // Searches by route and departure window. Departures are free text: the
  // index holds the instant of those that are RFC 3339 (store/schema_functions.hpp).
  static constexpr std::array kIndexes{
      IndexSpec{"idx_flights_route_departure",
                R"(("from", "to", rfc3339_seconds("departure")) WHERE "deleted_at" IS NULL)"}};
};

}  // namespace models
