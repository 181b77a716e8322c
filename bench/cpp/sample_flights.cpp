/*
 * Builds a repeatable list of flights in which every field is computed from the flight's index
 * alone, with no randomness or clock. The same count therefore gives the same list, and a shorter
 * list is a prefix of a longer one.
 */
#include "sample_flights.hpp"

#include <array>
#include <string>

namespace bench {
namespace {

constexpr std::array kAirlines = {"Garuda Indonesia", "Lion Air", "Citilink", "Batik Air",
                                  "AirAsia"};
constexpr std::array kCities = {"Jakarta",  "Surabaya",   "Denpasar",  "Medan",
                                "Makassar", "Yogyakarta", "Balikpapan"};

// A fixed instant keeps every run writing the same bytes.
constexpr std::int64_t kCreatedSeconds = 1'735'689'600;  // 2025-01-01T00:00:00Z

wallclock::Timestamp StampAt(std::int64_t seconds, std::int32_t nanos) {
  return wallclock::Timestamp{seconds, nanos, 7 * 3600};
}

}  // namespace

std::vector<models::Flight> SampleFlights(std::size_t count) {
  std::vector<models::Flight> flights(count);
  for (std::size_t i = 0; i < count; ++i) {
    models::Flight& flight = flights[i];
    const auto seconds = kCreatedSeconds + static_cast<std::int64_t>(i) * 97;
    flight.ID = i + 1;
    // The remainder keeps the nanoseconds below one second: i = 811 gives 1,001,233,837, stored as
    // 1,233,837.
    flight.CreatedAt = StampAt(seconds, static_cast<std::int32_t>(i * 1'234'567 % 1'000'000'000));
    flight.UpdatedAt =
        StampAt(seconds + 3600, static_cast<std::int32_t>(i * 7'654'321 % 1'000'000'000));
    flight.Airline = kAirlines[i % kAirlines.size()];
    flight.From = kCities[i % kCities.size()];
    // Three places on in a list of seven, so To never equals From: i = 5 flies Yogyakarta to
    // Surabaya.
    flight.To = kCities[(i + 3) % kCities.size()];
    // Days run from 10 to 27, always two digits.
    flight.Departure = "2025-03-" + std::to_string(10 + i % 18) + " 08:30";
    flight.Arrival = "2025-03-" + std::to_string(10 + i % 18) + " 10:45";
    flight.Price = 450000.0 + static_cast<double>(i % 50) * 12500.5;
    flight.SeatsAvailable = static_cast<std::int64_t>(20 + i % 160);
  }
  return flights;
}

}  // namespace bench
