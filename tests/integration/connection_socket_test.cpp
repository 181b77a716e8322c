// The descriptor an event loop watches for a database connection: it must
// stay the loop's own, whatever libpq does with its socket.

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/pg/pg_connection.hpp"
#include "store/pg/reader/pipeline_wire.hpp"
#include "store_fixture.hpp"

namespace {

namespace asio = boost::asio;
using store::Connection;

asio::awaitable<std::unique_ptr<Connection>> OpenConnection() {
  auto opened = co_await Connection::Open(co_await asio::this_coro::executor,
                                          itest::TestDatabase().Settings());
  EXPECT_TRUE(itest::Succeeded(opened));
  co_return opened ? std::move(*opened) : nullptr;
}

asio::awaitable<std::string> BackendPid(Connection& connection) {
  const store::Result result = co_await connection.Execute("SELECT pg_backend_pid()", {});
  co_return store::ResultOk(result.get()) ? PQgetvalue(result.get(), 0, 0) : "";
}

// Whether an epoll set of this process watches the descriptor.
bool Watched(int descriptor) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fdinfo")) {
    std::ifstream info(entry.path());
    for (std::string line; std::getline(info, line);) {
      if (line.starts_with("tfd:") && std::stoi(line.substr(4)) == descriptor) return true;
    }
  }
  return false;
}

class ConnectionSocketTest : public ::testing::Test {
 protected:
  itest::Database database_;
  itest::StoreLoop loop_{database_.Name()};
};

// A server that ends the session makes libpq close its socket at once; the
// number must not go to a new socket while the loop still watches it, or
// letting go of the dead connection would take the new socket out of the
// loop's epoll set.
TEST_F(ConnectionSocketTest, ASessionTheServerEndedLeavesNewSocketsWatched) {
  SKIP_VIA_POOLER("the pooler, not the test, holds the session the server ends");
  std::unique_ptr<Connection> connection = loop_.Run(OpenConnection());
  ASSERT_TRUE(connection);
  const std::string pid = loop_.Run(BackendPid(*connection));
  ASSERT_FALSE(pid.empty());
  connection->WatchWhileIdle();
  database_.Exec("SELECT pg_terminate_backend(" + pid + ")");
  ASSERT_TRUE(loop_.RunUntil([&] { return connection->Broken(); }));

  // New sockets take every free number up to the watched one's.
  asio::posix::stream_descriptor& watched = store::PipelineWire(*connection).Socket();
  const int watchedNumber = watched.native_handle();
  std::vector<asio::posix::stream_descriptor> fresh;
  while (fresh.empty() || fresh.back().native_handle() < watchedNumber) {
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(socket, 0);
    fresh.emplace_back(watched.get_executor(), socket);
  }
  EXPECT_NE(fresh.back().native_handle(), watchedNumber)
      << "the number the loop watches was free for a new socket";
  connection.reset();
  for (asio::posix::stream_descriptor& socket : fresh) {
    EXPECT_TRUE(Watched(socket.native_handle()))
        << "descriptor " << socket.native_handle() << " fell out of the loop's epoll set";
  }
}

// Ending a resting connection's watch must not end other waits on its
// socket, such as a wait for room to write the rest of a batch.
TEST_F(ConnectionSocketTest, EndingTheWatchLeavesOtherWaitsAlone) {
  std::unique_ptr<Connection> connection = loop_.Run(OpenConnection());
  ASSERT_TRUE(connection);
  connection->WatchWhileIdle();
  std::optional<boost::system::error_code> other;
  store::PipelineWire(*connection)
      .Socket()
      .async_wait(asio::posix::stream_descriptor::wait_read,
                  [&other](boost::system::error_code ec) { other = ec; });
  connection->StopWatching();
  // The server's answer is what ends the wait.
  EXPECT_FALSE(loop_.Run(BackendPid(*connection)).empty());
  ASSERT_TRUE(loop_.RunUntil([&] { return other.has_value(); }));
  EXPECT_FALSE(*other) << other->message();
}

}  // namespace
