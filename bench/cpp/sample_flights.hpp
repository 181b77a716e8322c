#pragma once

#include <cstddef>
#include <vector>

#include "models/flight.hpp"

namespace bench {

// Flights with values like those the catalogue holds: short airline and city
// names, free-text times, prices with cents, stamps with sub-second parts.
std::vector<models::Flight> SampleFlights(std::size_t count);

}  // namespace bench
