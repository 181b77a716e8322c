// A connection without prepared statements leaves nothing behind in its
// server session, so a transaction pooler may give each transaction to any
// server connection.

#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/settings.hpp"
#include "harness.hpp"
#include "store/pg/pg_connection.hpp"
#include "store/startup.hpp"

namespace {

using namespace std::chrono_literals;

// What one connection's session shows after running a parameterised statement twice.
struct SessionView {
  bool connected = false;
  std::vector<std::string> answers;  // the statement's answers, then what the session holds
};

store::ConnectionSettings SettingsFor(const itest::Database& database, bool prepared) {
  const itest::ClusterSettings& cluster = itest::Cluster();
  config::Settings settings;
  settings.dbHost = cluster.host;
  settings.dbPort = cluster.port;
  settings.dbUser = cluster.user;
  settings.dbPassword = cluster.password;
  settings.dbName = database.Name();
  settings.limits.lockWait = 1234ms;
  settings.preparedStatements = prepared;
  return config::ConnectionSettingsFor(settings);
}

std::string FirstValue(const store::Result& result) {
  if (!store::ResultOk(result.get()) || PQntuples(result.get()) != 1) {
    return "failed: " + store::ResultErrorText(result.get());
  }
  return PQgetvalue(result.get(), 0, 0);
}

boost::asio::awaitable<SessionView> ViewSession(store::ConnectionSettings settings) {
  SessionView view;
  auto opened =
      co_await store::Connection::Open(co_await boost::asio::this_coro::executor, settings);
  if (!opened) co_return view;
  std::unique_ptr<store::Connection> connection = std::move(*opened);
  view.connected = true;
  for (const char* value : {"41", "42"}) {
    const std::vector<const char*> params{value};
    const store::Result result = co_await connection->Execute("SELECT $1::int + 1", params);
    view.answers.push_back(FirstValue(result));
  }
  const store::Result prepared =
      co_await connection->Execute("SELECT count(*) FROM pg_prepared_statements", {});
  view.answers.push_back(FirstValue(prepared));
  const store::Result lockWait =
      co_await connection->Execute("SELECT current_setting('lock_timeout')", {});
  view.answers.push_back(FirstValue(lockWait));
  co_return view;
}

SessionView ViewSessionOf(const store::ConnectionSettings& settings) {
  boost::asio::io_context context;
  return store::RunToCompletion(context, ViewSession(settings));
}

TEST(Unprepared, StatementsLeaveNoPreparedFormAndNoTimeLimitInTheSession) {
  const itest::Database database;
  const SessionView view = ViewSessionOf(SettingsFor(database, false));
  ASSERT_TRUE(view.connected);
  // The lock limit is whatever the role or database sets, not the service's 1234 ms.
  ASSERT_EQ(view.answers.size(), 4U);
  EXPECT_EQ(view.answers[0], "42");
  EXPECT_EQ(view.answers[1], "43");
  EXPECT_EQ(view.answers[2], "0");
  EXPECT_NE(view.answers[3], "1234ms");
}

TEST(Unprepared, PreparedStatementsAndTimeLimitsStayInTheSessionWhenOn) {
  SKIP_VIA_POOLER("PgBouncer refuses the connection's options");
  const itest::Database database;
  const SessionView view = ViewSessionOf(SettingsFor(database, true));
  ASSERT_TRUE(view.connected);
  ASSERT_EQ(view.answers.size(), 4U);
  EXPECT_EQ(view.answers[0], "42");
  EXPECT_EQ(view.answers[1], "43");
  EXPECT_EQ(view.answers[2], "2");  // the addition, then the count itself
  EXPECT_EQ(view.answers[3], "1234ms");
}

}  // namespace
