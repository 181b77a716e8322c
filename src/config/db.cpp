#include "config/db.hpp"

#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <string>

#include <fmt/format.h>

#include "config/settings.hpp"
#include "console/console.hpp"
#include "dotenv/dotenv.hpp"
#include "store/startup.hpp"
#include "store/store_log.hpp"
#include "token/shared_secret.hpp"

namespace config {

store::Database* DB = nullptr;

namespace {

store::Database database;

struct CheckOutcome {
  bool ok = false;
  store::OpenError error;
};

// Opens one connection and has the server answer a statement on it.
boost::asio::awaitable<CheckOutcome> Check(const store::ConnectionSettings& settings) {
  CheckOutcome outcome;
  auto connection = co_await store::Connection::Open(co_await boost::asio::this_coro::executor,
                                                     settings, &outcome.error);
  if (!connection) co_return outcome;
  const store::Result result = co_await connection->Execute("SELECT 1", {});
  outcome.ok = store::ResultOk(result.get());
  if (!outcome.ok) {
    outcome.error.text = result ? store::ResultErrorText(result.get()) : connection->ErrorText();
  }
  co_return outcome;
}

}  // namespace

void ConnectDatabase(std::source_location where) {
  if (!dotenv::Load(".env")) console::Fatal("Error loading .env file");
  const Settings settings = ReadSettings();
  if (settings.jwtSecret.empty()) {
    console::Fatal("JWT_SECRET is not set: refusing to sign or accept tokens with an empty secret");
  }
  utils::JWTSecret = settings.jwtSecret;

  const store::ConnectionSettings connection = ConnectionSettingsFor(settings);
  boost::asio::io_context context;
  const CheckOutcome check = store::RunToCompletion(context, Check(connection));
  if (!check.ok) {
    if (!check.error.rejectedSettings) {
      store::log::ErrorMessage(
          where, fmt::format("failed to initialize database, got error {}", check.error.text));
    }
    console::Fatal("Failed to connect to database:" + check.error.text);
  }
  DB = &database;
  DB->Configure(connection, settings.dbPoolSize);
  console::WriteOut("\u2705 Database connected successfully!\n");
}

}  // namespace config
