#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "harness.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A plain socket to the service, for hanging up in ways a polite client would not.
class RawConnection {
 public:
  RawConnection() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(itest::kServicePort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ =
        fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool Connected() const { return connected_; }
  void Send(std::string_view bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Closing with a zero linger time sends a reset instead of an orderly end.
  void Reset() {
    const linger abort{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  bool connected_ = false;
};

enum class Visit { kAskAndClose, kResetMidRequest, kResetBeforeAnswer, kHangUpAtOnce };
constexpr Visit kVisits[] = {Visit::kAskAndClose, Visit::kResetMidRequest,
                             Visit::kResetBeforeAnswer, Visit::kHangUpAtOnce};

struct Tally {
  std::atomic<int> asked{0};
  std::atomic<int> answered{0};
  std::atomic<int> refusedConnections{0};
};

void VisitOnce(Visit visit, Tally& tally) {
  if (visit == Visit::kAskAndClose) {
    ++tally.asked;
    try {
      itest::Http http(itest::kServicePort, 20s);
      const auto response = http.Request("GET", "/?churn", {}, {{"Connection", "close"}});
      if (response.status == 200) ++tally.answered;
    } catch (const std::exception&) {
      // Counted as unanswered.
    }
    return;
  }
  RawConnection connection;
  if (!connection.Connected()) {
    ++tally.refusedConnections;
    return;
  }
  switch (visit) {
    case Visit::kResetMidRequest:
      connection.Send("GET /?churn HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Half: ");
      connection.Reset();
      break;
    case Visit::kResetBeforeAnswer:
      connection.Send("GET /?churn HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      connection.Reset();
      break;
    default:
      break;  // the destructor closes without a word
  }
}

// Connections that open and end at a high rate, on several threads at once,
// are made and torn down on the service's loops while others are accepted.
TEST(Churn, ManyShortConnectionsFromSeveralThreadsLeaveTheServiceServing) {
  const itest::Database database;
  itest::Service service({.dotenv = itest::ServiceSettings(database)});
  ASSERT_TRUE(service.Running()) << service.Stderr();

  constexpr int kThreads = 4;
  constexpr int kVisitsPerThread = 400;
  const auto deadline = Clock::now() + 60s;
  Tally tally;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kVisitsPerThread && Clock::now() < deadline; ++i) {
        VisitOnce(kVisits[(i + t) % std::size(kVisits)], tally);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  ASSERT_TRUE(service.Running()) << service.Stderr();
  EXPECT_GT(tally.asked, 0);
  EXPECT_EQ(tally.answered, tally.asked.load());
  EXPECT_EQ(tally.refusedConnections, 0);
  EXPECT_EQ(itest::Http().Request("GET", "/?after-churn").status, 200);
  EXPECT_EQ(service.Stop(), 0);
  // A sanitizer build reports a race or a use after free here.
  EXPECT_EQ(service.Stderr(), "");
}

}  // namespace
