#pragma once

#include <source_location>

#include "store/database.hpp"

namespace config {

// The process-wide database handle, set once by ConnectDatabase. It is never
// destroyed: its pools belong to event loops that are gone when the process exits.
extern store::Database& DB;

// Loads .env into the environment, reads the settings, checks that the
// database answers and fills DB and utils::JWTSecret. Ends the process when
// any of this fails.
void ConnectDatabase(std::source_location where = std::source_location::current());

}  // namespace config
