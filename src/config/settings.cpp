#include "config/settings.hpp"

#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "console/console.hpp"

namespace config {
namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

std::size_t PoolSize(const std::string& text) {
  if (text.empty()) return kDefaultPoolSize;
  std::size_t size = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), size);
  if (ec != std::errc() || end != text.data() + text.size() || size == 0 || size > kMaxPoolSize) {
    console::Fatal(fmt::format("DB_POOL_SIZE must be a whole number from 1 to {}", kMaxPoolSize));
  }
  return size;
}

}  // namespace

Settings ReadSettings() {
  Settings settings;
  settings.dbHost = Env("DB_HOST");
  settings.dbPort = Env("DB_PORT");
  settings.dbUser = Env("DB_USER");
  settings.dbPassword = Env("DB_PASSWORD");
  settings.dbName = Env("DB_NAME");
  settings.jwtSecret = Env("JWT_SECRET");
  settings.dbPoolSize = PoolSize(Env("DB_POOL_SIZE"));
  return settings;
}

store::ConnectionSettings ConnectionSettingsFor(const Settings& settings) {
  return {{
      {"host", settings.dbHost},
      {"user", settings.dbUser},
      {"password", settings.dbPassword},
      {"dbname", settings.dbName},
      {"port", settings.dbPort},
      {"sslmode", "disable"},
  }};
}

}  // namespace config
