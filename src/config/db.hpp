#pragma once

#include <source_location>

#include "store/database.hpp"

namespace config {

// The process-wide database handle: the one of the application state main
// built (app::State), set by ConnectDatabase.
extern store::Database* DB;

// Loads .env into the environment, reads the settings, checks that the
// database answers and fills DB and utils::JWTSecret. Ends the process when
// any of this fails. Needs the application state to exist.
void ConnectDatabase(std::source_location where = std::source_location::current());

}  // namespace config
