#pragma once

#include <cstddef>
#include <string>

#include "store/pg_connection.hpp"

namespace config {

// The settings read from the environment after .env has filled it in. An
// unset setting reads as empty text.
struct Settings {
  std::string dbHost;
  std::string dbPort;
  std::string dbUser;
  std::string dbPassword;
  std::string dbName;
  std::string jwtSecret;
  std::size_t dbPoolSize = 0;
};

inline constexpr std::size_t kDefaultPoolSize = 16;
inline constexpr std::size_t kMaxPoolSize = 1000;

// Reads the settings; an invalid DB_POOL_SIZE ends the process.
Settings ReadSettings();

// libpq keyword/value pairs: values are passed as they are, never spliced
// into a connection string, so blanks and quotes in a password are harmless.
// An empty value leaves libpq's default in place.
store::ConnectionSettings ConnectionSettingsFor(const Settings& settings);

}  // namespace config
