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
  // Searches (listing/filters.cpp) by any of `from`, `to` and `airline` and a
  // departure window, a page at a time in key order. Each index holds bounded
  // forms of the client's texts and the departure's instant
  // (store/schema/schema_functions.hpp): after the texts a search fixes comes the key,
  // so a page is read in key order, then the instant and the texts it may also
  // fix, so that every filter is checked in the index and only the rows that
  // meet them all are read. The last one serves windows too narrow to be met
  // soon in key order. Over the whole table, not only the live rows: the
  // planner reads the statistics of an index's expressions only from an index
  // without a predicate.
  static constexpr std::array kIndexes{
      IndexSpec{"idx_flights_from_search",
                R"((search_key("from"), "id", rfc3339_instant("departure"), search_key("to"),)"
                R"( search_key("airline")))"},
      IndexSpec{"idx_flights_to_search",
                R"((search_key("to"), "id", rfc3339_instant("departure"), search_key("airline")))"},
      IndexSpec{"idx_flights_airline_search",
                R"((search_key("airline"), "id", rfc3339_instant("departure")))"},
      IndexSpec{"idx_flights_route_search",
                R"((search_key("from"), search_key("to"), "id", rfc3339_instant("departure"),)"
                R"( search_key("airline")))"},
      IndexSpec{"idx_flights_id_departure", R"(("id", rfc3339_instant("departure")))"},
      IndexSpec{"idx_flights_departure",
                R"((rfc3339_instant("departure"), search_key("from"), search_key("to"),)"
                R"( search_key("airline")))"},
  };
  // Flights keep to routes: without the pairs' frequencies the planner takes
  // `from` and `to` as independent and expects a route to hold far fewer flights
  // than it does.
  static constexpr std::array kStatistics{StatisticsSpec{
      "stat_flights_route_search", R"((mcv) ON search_key("from"), search_key("to"))"}};
  // The search index of earlier versions, over the texts themselves: a long
  // `from` or `to` could not be stored while it existed.
  static constexpr std::array kRetiredIndexes{std::string_view("idx_flights_route_departure")};
};

}  // namespace models
