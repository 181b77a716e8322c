#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "harness.hpp"
#include "http/server_limits.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace net = boost::asio;

constexpr std::string_view kPauseNotice = "pausing new connections";
// Few enough for a crowd to exhaust, enough for the service to start with.
constexpr unsigned kDescriptorLimit = 64;
constexpr int kCrowd = 150;

std::size_t Occurrences(const std::string& text, std::string_view what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++count;
  }
  return count;
}

bool WaitForNotices(const itest::Service& service, std::size_t count) {
  const auto deadline = Clock::now() + 20s;
  while (Occurrences(service.Stderr(), kPauseNotice) < count) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// More clients than the service has descriptors for: accepting fails until
// some of them leave. The service says so once per shortage, keeps its
// waiting clients queued instead of spinning, and serves again by itself.
TEST(AcceptBackoff, OutOfDescriptorsPausesAcceptingLogsOnceAndRecovers) {
#ifdef __SANITIZE_ADDRESS__
  // UBSan's vptr check opens a pipe to see whether memory is readable; with
  // no descriptor left it reports every virtual call as a type mismatch.
  GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
  const itest::Database database;
  itest::Service service(
      {.dotenv = itest::ServiceSettings(database), .descriptorLimit = kDescriptorLimit});
  ASSERT_TRUE(service.Running()) << service.Stderr();
  ASSERT_EQ(itest::Http().Request("GET", "/?before-crowd").status, 200);

  net::io_context context;
  const net::ip::tcp::endpoint service_address(net::ip::address_v4::loopback(),
                                               itest::kServicePort);
  for (std::size_t shortage = 1; shortage <= 2; ++shortage) {
    SCOPED_TRACE(shortage);
    {
      std::vector<std::unique_ptr<net::ip::tcp::socket>> crowd;
      for (int i = 0; i < kCrowd; ++i) {
        crowd.push_back(std::make_unique<net::ip::tcp::socket>(context));
        crowd.back()->connect(service_address);  // completes in the listen backlog
      }
      ASSERT_TRUE(WaitForNotices(service, shortage)) << service.Stderr();
      // Accepting is retried many times while the crowd stays; the notice is not repeated.
      std::this_thread::sleep_for(1s);
      EXPECT_EQ(Occurrences(service.Stderr(), kPauseNotice), shortage) << service.Stderr();
      EXPECT_TRUE(service.Running());
    }
    // The crowd has left: the clients still queued are accepted and end, and
    // a newcomer is served without anyone restarting the service.
    itest::Http newcomer(itest::kServicePort, 30s);
    EXPECT_EQ(newcomer.Request("GET", "/?after-crowd").status, 200);
    // The backlog is empty once the newcomer is served; after a quiet spell
    // the next crowd is a shortage of its own.
    std::this_thread::sleep_for(2 * http::server_limits::kShortageQuiet);
  }
  EXPECT_EQ(service.Stop(), 0);
  EXPECT_EQ(Occurrences(service.Stderr(), kPauseNotice), 2U);
}

}  // namespace
