/*
 * Brings up the process's database handles at start-up. ConnectDatabase loads .env, reads the
 * settings, proves on a throwaway event loop that the primary answers, and only then points the
 * globals at the objects held here. Each failure ends in console::Fatal, and the steps after it
 * rely on that call not returning.
 */
#include "config/db.hpp"

#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <string>

#include <fmt/format.h>

#include "config/settings.hpp"
#include "console/console.hpp"
#include "dotenv/dotenv.hpp"
#include "store/pg/pg_connection.hpp"
#include "store/pg/store_log.hpp"
#include "store/startup.hpp"
#include "utils/jwt.hpp"

namespace config {

store::Database* DB = nullptr;
store::Database* DirectDB = nullptr;
store::Database* StandbyDB = nullptr;

namespace {

// Static storage keeps the three global pointers valid once they are set.
store::Database database;
store::Database direct;
store::Database standby;

// Opens one connection and has the server answer a statement on it.
boost::asio::awaitable<failure::Expected<>> Check(const store::ConnectionSettings& settings) {
  auto opened =
      co_await store::Connection::Open(co_await boost::asio::this_coro::executor, settings);
  if (!opened) co_return opened.Error();
  store::Connection& connection = **opened;
  const store::Result result = co_await connection.Execute("SELECT 1", {});
  if (store::ResultOk(result.get())) co_return failure::Expected<>();
  // A null result carries no error text, so the connection's own text is used instead.
  co_return store::ConnectionError(result ? store::ResultErrorText(result.get())
                                          : connection.ErrorText());
}

}  // namespace

void ConnectDatabase(std::source_location where) {
  // Has to come before ReadSettings, which sees only what is already in the environment.
  if (!dotenv::Load(".env")) console::Fatal("Error loading .env file");
  const Settings settings = ReadSettings();
  if (settings.jwtSecret.empty()) {
    console::Fatal("JWT_SECRET is not set: refusing to sign or accept tokens with an empty secret");
  }
  utils::JWTSecret = settings.jwtSecret;

  const store::ConnectionSettings connection = ConnectionSettingsFor(settings);
  // Serves this one check; the trial connection is a local of Check and ends with it.
  boost::asio::io_context context;
  const failure::Expected<> check = store::RunToCompletion(context, Check(connection));
  if (!check) {
    const std::string& text = check.Error().text;
    // Settings libpq refused never reached a server: nothing for the store log.
    if (!check.Error().Is(failure::Kind::Fault)) {
      store::log::ErrorMessage(where,
                               fmt::format("failed to initialize database, got error {}", text));
    }
    console::Fatal("Failed to connect to database:" + text);
  }
  DB = &database;
  DB->Configure(connection);
  DirectDB = &direct;
  // Only the primary was tried above, so wrong DB_DIRECT_* values do not stop the process here.
  DirectDB->Configure(DirectSettingsFor(settings));
  // The standby may be down at start: reads use the primary until it answers.
  if (!settings.dbReadHost.empty()) {
    // Without DB_READ_HOST the pointer stays null, even if DB_READ_PORT is set.
    StandbyDB = &standby;
    StandbyDB->Configure(StandbySettingsFor(settings));
  }
  console::WriteOut("\u2705 Database connected successfully!\n");
}

}  // namespace config
