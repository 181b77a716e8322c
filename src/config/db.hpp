#pragma once

#include <source_location>

#include "store/database.hpp"

namespace config {

// The process-wide database handle, set by ConnectDatabase: where the
// connections go. main hands it to the application state, which opens each
// loop's pool from it with the loop's share of DB_POOL_SIZE.
extern store::Database* DB;
// Where the migration connects (DB_DIRECT_*, else as DB), and the standby
// for catalogue reads (DB_READ_*; nullptr when none is set).
extern store::Database* DirectDB;
extern store::Database* StandbyDB;

// Loads .env into the environment, reads the settings, checks that the
// database answers and fills DB, DirectDB, StandbyDB and utils::JWTSecret. Ends the process when
// any of this fails.
void ConnectDatabase(std::source_location where = std::source_location::current());

}  // namespace config
